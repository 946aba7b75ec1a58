/*
 * Keeps one JSON object in a file, with an array of words under each kind. Storing reads the whole
 * object, swaps one array and writes everything back; looking up reads the file afresh, so no copy
 * stays in memory between calls. Words pass the same filter in both directions.
 */
#include "core/completioncache.h"

#include <nlohmann/json.hpp>

#include "core/fsutil.h"
#include "core/state.h"

namespace upcloud {

namespace {

using Json = nlohmann::ordered_json;

bool isCompletionWord(const std::string& w) {
  if (w.empty() || w.size() > 64) return false;
  for (unsigned char c : w) {
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  // A leading '-' is refused because a command line would take the word for an option.
  return w[0] != '-';
}

// A missing file, broken JSON and a document that is no object all give an empty object, so
// callers can index it unchecked.
Json readCache() {
  auto text = readFile(completionCachePath());
  if (!text) return Json::object();
  try {
    Json doc = Json::parse(*text);
    if (doc.is_object()) return doc;
  } catch (const std::exception&) {
  }
  return Json::object();
}

}  // namespace

std::string completionCachePath() {
  std::string state = statePath();
  auto slash = state.rfind('/');
  std::string dir = slash == std::string::npos ? "." : state.substr(0, slash);
  return joinPath(dir, "completion-cache.json");
}

void rememberCompletionWords(const std::string& kind, const std::vector<std::string>& words) {
  Json doc = readCache();
  Json list = Json::array();
  for (const auto& w : words) {
    if (isCompletionWord(w)) list.push_back(w);
  }
  doc[kind] = std::move(list);
  (void)writeFileAtomic(completionCachePath(), doc.dump(2) + "\n", 0644);
}

std::vector<std::string> rememberedCompletionWords(const std::string& kind) {
  Json doc = readCache();
  std::vector<std::string> out;
  auto it = doc.find(kind);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& w : *it) {
    if (w.is_string() && isCompletionWord(w.get<std::string>()))
      out.push_back(w.get<std::string>());
  }
  return out;
}

}  // namespace upcloud
