// What a run that stops early leaves the operator with: the resources that
// exist and that state.json records, and that running provision again
// continues from there. Every way a run can stop before it is done (a
// failed step, an interrupt) ends with these lines.
#pragma once

#include <map>
#include <string>

#include "cloud/api.h"
#include "cloud/context.h"
#include "core/error.h"
#include "core/state.h"
#include "render/catalogue.h"
#include "ui/reporter.h"

namespace upcloud {

// Whether the state records any resource (object storage, network, a
// server, the load balancer).
bool recordsAnyResource(const InfraState& state);

// The closing line: "Recorded in state.json: object storage <uuid>, network
// <uuid>, appview <uuid>, hold <uuid>, load balancer <uuid>. Run `upcloud
// provision` again to continue." (the resources the state records, in that
// order), or, with none recorded, "Nothing is recorded in state.json yet.
// Run `upcloud provision` again to continue."
std::string recordedResourcesLine(const InfraState& state);

// Shows the line "Recorded in state.json: <the same list>" ("nothing" when
// the state records none), for a run that says how to go on by itself (an
// interrupted one).
void reportRecorded(ui::Reporter& out, const InfraState& state);

// The error of a stopped provision run with that line after a blank line;
// the cause keeps its kind in the chain.
Error withRecordedResources(const Error& cause, const InfraState& state);

// Each resource the state records (object storage, network, appview and
// hold server, load balancer) asked for with one GET, all of them side by
// side, and the answers taken in that order: one the API answers 404 for is
// removed from the record and the state saved, with the line "  <what>
// <uuid> no longer exists (deleted outside this tool): removed from
// state.json" (what: "object storage", "network", "appview server", "hold
// server", "load balancer"); any other failure ends it with "confirm <what>:
// <cause>", the answers after it not taken. Each server found gets its
// state as the API gave it ("started", "maintenance", ...) in
// serverStates, and its plan in serverPlans when given. With Save::No (a dry
// run) a resource that is gone is removed from state alone, the file left
// as it is.
enum class Save { Yes, No };
[[nodiscard]] Status confirmRecordedResources(const cloud::Context& ctx, cloud::Service& api,
                                              ui::Reporter& out, InfraState& state,
                                              std::map<Host, std::string>& serverStates,
                                              Save save = Save::Yes,
                                              std::map<Host, std::string>* serverPlans = nullptr);

}  // namespace upcloud
