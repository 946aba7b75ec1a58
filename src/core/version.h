#pragma once

namespace upcloud {

// The tool's version, from the build; it also names the tool in the API's
// User-Agent header.
extern const char* const kVersion;
// The git commit the build's sources were at ("unknown" outside a checkout),
// with " (with uncommitted changes)" when tracked files differed from it.
extern const char* const kCommit;

}  // namespace upcloud
