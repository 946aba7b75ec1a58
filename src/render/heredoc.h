// Whole files are written on a server with a here-document whose delimiter is
// quoted, so the shell expands nothing inside it. A line of the content equal
// to the delimiter would end the document early and run the rest of the file
// as shell commands, so such content is refused instead of written.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace upcloud {

// The delimiters of configuration files and of systemd units.
inline constexpr std::string_view kConfigDelimiter = "CFGEOF";
inline constexpr std::string_view kUnitDelimiter = "SVCEOF";

// Succeeds when no line of body (split at "\n", the last line included even
// without a line break) equals delimiter. Otherwise fails with kind Invalid:
// "content has a line "<delimiter>", which would end its here-document".
[[nodiscard]] Status checkHeredocBody(std::string_view body, std::string_view delimiter);

// The shell command that replaces path with body exactly:
//   cat > <path> << '<delimiter>'
//   <body>[a line break unless body ends with one]<delimiter>
// (no line break after the closing delimiter). Fails as checkHeredocBody.
// The path is inserted as it stands: a plain path without blanks, or one
// shell word such as "$tmp" in double quotes.
[[nodiscard]] Result<std::string> heredocWriteCommand(std::string_view path,
                                                      std::string_view delimiter,
                                                      std::string_view body);

// The same command in a subshell under `umask 077`, for files that hold
// secrets: a new file is created readable by its owner only, so that it is
// never readable by others before the chmod and chown that follow it.
//   (umask 077
//   cat > <path> << '<delimiter>'
//   ...
//   <delimiter>
//   )
[[nodiscard]] Result<std::string> privateHeredocWriteCommand(std::string_view path,
                                                             std::string_view delimiter,
                                                             std::string_view body);

}  // namespace upcloud
