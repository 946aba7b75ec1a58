/*
 * Turns the findings of a dry run into plan items and shows the finished plan as text or as one
 * JSON document. The addConfig functions translate a configuration preview into items of a
 * Section. Plan counts those items by kind of change, and both forms of output take their totals
 * from these counts. showPlan picks the form by the reporter's mode.
 */
#include "commands/plan.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "remote/sync.h"

namespace upcloud::plan {

const char* changeMark(Change c) {
  switch (c) {
    case Change::Create:
      return "+ create";
    case Change::Change:
      return "~ change";
    case Change::Delete:
      return "- delete";
    case Change::Unchanged:
      return "= unchanged";
    case Change::Unknown:
      return "? unknown";
  }
  return "?";
}

// Skips the sign and the blank, so "+ create" gives "create". The marks must keep their word at
// offset 2, since the JSON document uses these words as values and as the keys of its counts.
const char* changeName(Change c) { return changeMark(c) + 2; }

// The config keys a service's configuration would gain, from the read made.
void addConfigItems(Section& s, const ServiceRow& row, const std::string& path,
                    const std::string& rendered, const RemoteRead& read,
                    const std::vector<DerivedValue>& derived) {
  auto preview = previewConfigKeys(rendered, read, derived);
  // A preview that fails becomes an unknown item instead of ending the plan, so the other sections
  // are still shown.
  if (!preview) {
    s.add(Change::Unknown, fmt::format("{}: {}", path, preview.error().message()));
    return;
  }
  addConfigPreviewItems(s, row, path, *preview);
}

void addConfigPreviewItems(Section& s, const ServiceRow& row, const std::string& path,
                           const ConfigPreview& preview) {
  using O = ConfigPreview::Outcome;
  const ConfigPreview* p = &preview;
  // Only an unreached server counts as unknown. A file that is not there yet or cannot be merged
  // into is unchanged, because the run would leave it alone.
  switch (p->Verdict) {
    case O::Unreachable:
      s.add(Change::Unknown, fmt::format("{}: server not reached ({})", path, p->Cause));
      break;
    case O::NotCreated:
      s.add(Change::Unchanged, fmt::format("{}: not there yet (its first boot writes it)", path));
      break;
    case O::Skipped:
      s.add(Change::Unchanged, fmt::format("{}: no mapping to merge into (left alone)", path));
      break;
    case O::UpToDate:
      s.add(Change::Unchanged, fmt::format("{} config keys ({})", row.Name, path));
      break;
    case O::Changes:
      // One item for each key, so two added keys and one filled key raise the "to change" total by
      // three.
      for (const auto& k : p->AddedKeys) {
        s.add(Change::Change, fmt::format("{}: key {} added", path, k));
      }
      for (const auto& k : p->FilledKeys) {
        s.add(Change::Change, fmt::format("{}: empty {} filled in", path, k));
      }
      break;
  }
}

int Plan::count(Change c) const {
  int n = 0;
  for (const auto& s : Sections) {
    for (const auto& i : s.Items) n += i.What == c ? 1 : 0;
  }
  return n;
}

bool Plan::changes() const {
  // Unknown items count as changes, since the run might alter what could not be looked at: three
  // unchanged and one unknown give 1 > 0, so true, while three unchanged alone give false.
  return count(Change::Create) + count(Change::Change) + count(Change::Delete) +
             count(Change::Unknown) >
         0;
}

std::string planDocument(const Plan& p) {
  using json = nlohmann::ordered_json;
  // ordered_json keeps the order of insertion, so the order of the assignments below is the order
  // of the fields in the output.
  json doc = json::object();
  doc["command"] = p.Command;
  doc["dry_run"] = true;
  doc["changes"] = p.changes();
  json counts = json::object();
  // Each kind gets its key even when its count is 0, so a reader of the document need not test for
  // a missing one.
  for (Change c :
       {Change::Create, Change::Change, Change::Delete, Change::Unchanged, Change::Unknown}) {
    counts[changeName(c)] = p.count(c);
  }
  doc["counts"] = counts;
  json sections = json::array();
  for (const auto& s : p.Sections) {
    json items = json::array();
    for (const auto& i : s.Items) {
      json item = {{"change", changeName(i.What)}, {"text", i.Text}};
      // An item not tied to a resource lacks kind, name and uuid altogether. One that is tied has
      // all three, with null for an empty name or uuid.
      if (i.On) {
        auto orNull = [](const std::string& v) { return v.empty() ? json(nullptr) : json(v); };
        item["kind"] = i.On->Kind;
        item["name"] = orNull(i.On->Name);
        item["uuid"] = orNull(i.On->UUID);
      }
      items.push_back(std::move(item));
    }
    sections.push_back({{"heading", s.Heading}, {"items", items}});
  }
  doc["resources"] = sections;
  if (p.Price) {
    const cloud::Estimate& e = *p.Price;
    json price = json::object();
    price["currency"] = e.Currency.empty() ? json(nullptr) : json(e.Currency);
    price["hours_per_month"] = cloud::kBilledHoursPerMonth;
    price["unavailable"] = e.Unavailable.empty() ? json(nullptr) : json(e.Unavailable);
    json lines = json::array();
    for (const auto& l : e.Lines) {
      json line = {{"item", l.What}};
      line["monthly"] = l.MonthlyCents ? json(*l.MonthlyCents / 100) : json(nullptr);
      line["note"] = l.Note.empty() ? json(nullptr) : json(l.Note);
      lines.push_back(std::move(line));
    }
    price["lines"] = lines;
    price["total_monthly"] = e.totalCents() / 100;
    price["partial"] = e.partial();
    doc["price"] = price;
  } else {
    // The price key is present either way: null means the plan carries no estimate, while an
    // estimate that could not be made is an object whose "unavailable" holds the reason.
    doc["price"] = nullptr;
  }
  return doc.dump(2);
}

void showEstimate(ui::Reporter& out, const cloud::Estimate& e) {
  out.step("Estimated monthly price ({} billed hours):", cloud::kBilledHoursPerMonth);
  for (const auto& line : cloud::estimateLines(e)) out.detail("  {}", line);
}

void showPlan(ui::Reporter& out, const Plan& p) {
  // In JSON mode the document has to be the only output, so this returns before any of the text
  // below.
  if (out.json()) {
    out.document(planDocument(p));
    return;
  }
  out.step("Dry run: what `{}` would do (nothing is changed)", p.Command);
  out.blank();
  for (const auto& s : p.Sections) {
    out.step("{}", s.Heading);
    for (const auto& i : s.Items) out.detail("  {}: {}", changeMark(i.What), i.Text);
  }
  if (p.Price) {
    out.blank();
    showEstimate(out, *p.Price);
  }
  out.blank();
  // Unknown items have a total of their own here, although changes() counts them as changes.
  out.step("Plan: {} to create, {} to change, {} to delete, {} unchanged, {} unknown.",
           p.count(Change::Create), p.count(Change::Change), p.count(Change::Delete),
           p.count(Change::Unchanged), p.count(Change::Unknown));
}

}  // namespace upcloud::plan
