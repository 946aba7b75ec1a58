// The words shell completion offers for --zone and --plan, kept from the
// last run that fetched them from the API, so that completing never waits
// for the network: a file beside state.json (completionCachePath()).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace upcloud {

// The kinds of words kept: "zones", "plans".
// <the state file's directory>/completion-cache.json.
std::string completionCachePath();

// Replaces the words of kind in the cache, keeping the other kind's. Words
// that are not made of letters, digits, '.', '_' and '-' are left out (they
// end up in the operator's shell). A cache that cannot be written is no
// error of the run: completion then offers what it had.
void rememberCompletionWords(const std::string& kind, const std::vector<std::string>& words);

// The words of kind in the cache; none when it is missing or unreadable.
std::vector<std::string> rememberedCompletionWords(const std::string& kind);

}  // namespace upcloud
