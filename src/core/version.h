#pragma once

namespace upcloud {

// The tool's version, from the build; it also names the tool in the API's
// User-Agent header.
extern const char* const kVersion;

}  // namespace upcloud
