// Small file helpers with errors that keep the system's cause (ENOENT gives
// kind NotFound), and the atomic replace used for every file whose loss would
// hurt.
#pragma once

#include <cstdint>

#include <sys/types.h>
#include <string>
#include <string_view>

#include "core/error.h"

namespace upcloud {

// An error for the current errno value: "<what>: <strerror>", kind NotFound
// for ENOENT.
Error systemError(std::string_view what, int err);

// Reads a whole file.
[[nodiscard]] Result<std::string> readFile(const std::string& path);

// Replaces path with bytes: writes a temporary file beside it with the given
// mode, flushes it to disk, renames it over path and flushes the directory.
// On any failure the temporary is removed and path keeps its old content.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// Writes all of bytes to fd, going on after short writes and interrupted
// calls. The error is the system's text.
[[nodiscard]] Status writeAll(int fd, std::string_view bytes);

// The last element of a path ("a/b/c" -> "c"), as the tool prints file names.
std::string baseName(std::string_view path);

// A local file's size and sha256 (64 lower-case hex digits), read once.
struct FileDigest {
  uint64_t Size = 0;
  std::string Sha256;
};
[[nodiscard]] Result<FileDigest> digestFile(const std::string& path);

// Joins and lexically cleans path elements ("/a/b", "../c" -> "/a/c").
std::string joinPath(std::string_view a, std::string_view b);
std::string cleanPath(std::string_view path);

// A path as the operator's shell would have expanded it: "~" alone or a
// leading "~/" becomes home (HOME), so a flag written "--flag=~/x", which no
// shell expands, names the same file as "--flag ~/x". Any other path, and
// every path while home is empty, comes back unchanged ("~user/..." too).
std::string expandHome(std::string_view path, std::string_view home);

}  // namespace upcloud
