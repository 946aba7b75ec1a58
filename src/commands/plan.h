// What a run of provision, update or teardown would do, worked out before
// anything is done, from the state, the checks made before a run and
// read-only look-ups (API GETs, file reads over ssh): each resource or
// server with what would be created, changed, deleted or kept. --dry-run
// shows it instead of acting (the plan functions in commands.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloud/pricing.h"
#include "remote/derived.h"
#include "remote/sync.h"
#include "render/catalogue.h"
#include "ui/reporter.h"

namespace upcloud::plan {

enum class Change { Create, Change, Delete, Unchanged, Unknown };

// "+ create", "~ change", "- delete", "= unchanged", "? unknown".
const char* changeMark(Change c);
// "create", "change", "delete", "unchanged", "unknown".
const char* changeName(Change c);

// The resource an item acts on, for a script that matches the plan with
// what the run then does (the JSON document's "kind", "name" and "uuid";
// the kinds and names are those of the run's own document).
struct Target {
  std::string Kind;  // "server", "load_balancer", "bucket", ...
  std::string Name;
  std::string UUID;  // empty where the resource has none (a bucket)
};

struct Item {
  Change What = Change::Unchanged;
  std::string Text;
  std::optional<Target> On;
};

// One resource or server: its heading ("Appview server quillon-appview")
// and what would happen to it and its parts.
struct Section {
  std::string Heading;
  std::vector<Item> Items;

  Section& add(Change what, std::string text, std::optional<Target> on = std::nullopt) {
    Items.push_back({what, std::move(text), std::move(on)});
    return *this;
  }
};

struct Plan {
  std::string Command;  // "provision", "update", "teardown"
  std::vector<Section> Sections;
  // The estimated monthly price, where the plan shows one.
  std::optional<cloud::Estimate> Price;

  Section& section(std::string heading) {
    Sections.push_back({std::move(heading), {}});
    return Sections.back();
  }
  // How many items are of the kind.
  int count(Change c) const;
  // Whether the run would change anything, or might (an unknown item: the
  // plan cannot promise that nothing changes).
  bool changes() const;
};

// The items of one service's configuration on a server, from the read of
// its file: each key the sync would add, each empty derived key it would
// fill (previewConfigKeys), or one item saying it is up to date or why it is
// not known.
void addConfigItems(Section& s, const ServiceRow& row, const std::string& path,
                    const std::string& rendered, const RemoteRead& read,
                    const std::vector<DerivedValue>& derived);

// The same from what the sync's preview of that read found (previewConfigKeys).
void addConfigPreviewItems(Section& s, const ServiceRow& row, const std::string& path,
                           const ConfigPreview& preview);

// The plan as one JSON document (see README.md, "Dry runs").
std::string planDocument(const Plan& p);

// Shows the plan: in the JSON mode as the one document, otherwise as text,
// a heading line per section with its items below ("  + create: ..."), the
// estimate after them and a closing count line.
void showPlan(ui::Reporter& out, const Plan& p);

// The estimate's lines as the text plan and the announcement show them,
// under the heading "Estimated monthly price (672 billed hours):".
void showEstimate(ui::Reporter& out, const cloud::Estimate& e);

}  // namespace upcloud::plan
