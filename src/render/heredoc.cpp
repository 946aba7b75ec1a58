/*
 * Builds shell commands that carry a whole file inline, checking the body first so that a clash
 * with the delimiter yields an error and no command.
 */
#include "render/heredoc.h"

#include <fmt/format.h>

namespace upcloud {

Status checkHeredocBody(std::string_view body, std::string_view delimiter) {
  size_t start = 0;
  // The bound is inclusive so that an empty body, or the empty piece after a final line break, is
  // tested as a line too.
  while (start <= body.size()) {
    size_t nl = body.find('\n', start);
    size_t end = nl == std::string_view::npos ? body.size() : nl;
    if (body.substr(start, end - start) == delimiter) {
      return fail(Error(
          fmt::format("content has a line \"{}\", which would end its here-document", delimiter),
          ErrorKind::Invalid));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

Result<std::string> heredocWriteCommand(std::string_view path, std::string_view delimiter,
                                        std::string_view body) {
  UC_TRY(checkHeredocBody(body, delimiter));
  std::string cmd = fmt::format("cat > {} << '{}'\n", path, delimiter);
  cmd += body;
  // The closing delimiter must start its own line. An empty body needs no break and gives an empty
  // file.
  if (!body.empty() && body.back() != '\n') cmd += '\n';
  cmd += delimiter;
  return cmd;
}

Result<std::string> privateHeredocWriteCommand(std::string_view path, std::string_view delimiter,
                                               std::string_view body) {
  UC_TRY_ASSIGN(std::string write, heredocWriteCommand(path, delimiter, body));
  return "(umask 077\n" + write + "\n)";
}

}  // namespace upcloud
