// Interactive zone and plan selection for a provision run whose flags left
// them empty.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/context.h"
#include "core/error.h"
#include "core/naming.h"
#include "ui/prompt.h"

namespace upcloud::cloud {

// The prompt the pickers run: title and options in, the chosen value or the
// prompt's own error out. ui::selectOption unless a caller passes another.
using SelectFn =
    std::function<Result<std::string>(const std::string&, const std::vector<ui::Option>&)>;

// The public zones in API order, labelled "<id> — <description>", valued by
// id, sorted by value in byte order. Zones without a true public flag are
// left out.
std::vector<ui::Option> zoneOptions(const std::vector<Zone>& zones);

// The plans without GPUs, labelled "<name> — <cores> CPU, <memory/1024> GB
// RAM, <storage> GB disk", valued by name, sorted by name in byte order.
// With the zone's prices, each label ends in ", <monthly price>" or ",
// price not listed".
std::vector<ui::Option> planOptions(const std::vector<Plan>& plans,
                                    const ZonePrices* prices = nullptr);

// The zones and plans the pickers offer, kept for shell completion
// (core/completioncache.h) by every run that fetched them.
void rememberZones(const std::vector<Zone>& zones);
void rememberPlans(const std::vector<Plan>& plans);

// Lists the zones and asks for one. Errors: "fetch zones: <cause>", "no public
// zones available", or the prompt's error unchanged ("user aborted").
[[nodiscard]] Result<std::string> pickZone(const Context& ctx, Service& svc,
                                           const SelectFn& select = ui::selectOption);

// Lists the plans and asks for one; with a zone, each with its monthly price
// there (a price list that cannot be read adds " (prices unavailable:
// <cause>)" to the title "Select a plan", and the pick goes on). Errors: "fetch plans: <cause>",
// "no plans available", or the prompt's error unchanged.
[[nodiscard]] Result<std::string> pickPlan(const Context& ctx, Service& svc,
                                           const SelectFn& select = ui::selectOption,
                                           const std::string& zone = "");

// The error of a pick that standard input cannot answer: "no --zone given
// and standard input is not a terminal: pass --zone (for example fi-hel2)",
// and the same for --plan (kind Invalid).
Error unanswerablePick(const std::string& flag, const std::string& example);

// resolveInteractive() for a provision run, which must fail before anything
// is created when nobody can answer: with standard input (in) not a terminal
// and at its end (ui::inputAtEnd), the first of zone and plan that is empty
// fails with unanswerablePick() before anything is fetched; a pick whose
// input ended before any answer (ErrorKind::EndOfInput) fails the same way.
// An answer that is not in the list stays "user aborted".
[[nodiscard]] Status resolveMissing(const Context& ctx, Service& svc, InfraConfig& cfg, int in = 0);

// Fills cfg.Zone and then cfg.Plan where they are empty, asking for each.
// Errors: "zone picker: <cause>", "plan picker: <cause>"; a zone chosen before
// a failed plan pick stays set.
[[nodiscard]] Status resolveInteractive(const Context& ctx, Service& svc, InfraConfig& cfg,
                                        const SelectFn& select = ui::selectOption);

}  // namespace upcloud::cloud
