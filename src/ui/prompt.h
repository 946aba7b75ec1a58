// Questions to the operator on standard input: the one line reader (the
// drift check's question, the teardown confirmation, the pickers without a
// terminal) and the single-choice select prompt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace upcloud::ui {

// The longest line readLine() accepts.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Reads one line from the descriptor (standard input by default), without its
// line end ("\n", or "\r\n"). A last line without a line end still counts.
// None at end of input, on a read error, for a line longer than
// kMaxLineBytes, or once the run was interrupted (core/interrupt.h). Reads byte by byte, so nothing
// after the line is consumed.
std::optional<std::string> readLine(int fd = 0);

// Whether the descriptor is not a terminal and has nothing more to give: a
// closed descriptor, /dev/null, a regular file read to its end, or a pipe or
// socket whose writer has gone with nothing left in it. A pipe whose writer
// is still there counts as not at its end, whether or not it will write.
// Nothing is read.
bool inputAtEnd(int fd = 0);

struct Option {
  std::string Label;  // shown
  std::string Value;  // returned
};

// "user aborted", kind Aborted.
Error abortedError();
// The same for a prompt whose input ended before any answer: its cause has
// kind EndOfInput.
Error endOfInputError();

// Asks for one of the options and returns its value.
//
// When standard input and standard output are both terminals: an inline list
// under the title, a cursor moved with the arrow keys or j/k, Enter chooses,
// Esc or Ctrl-C aborts (the error then also has kind Interrupted, so the
// run ends with the status of an interrupt). The terminal's settings are restored on every way out
// (SIGTERM and SIGHUP included).
//
// Otherwise: the title, a numbered list and one line read from standard
// input; a number from the list or an option's value chooses, anything else
// aborts; no line at all (end of input) aborts with endOfInputError().
//
// Aborting fails with abortedError().
[[nodiscard]] Result<std::string> selectOption(const std::string& title,
                                               const std::vector<Option>& options);

// The two forms on explicit descriptors (tests; selectOption picks one).
[[nodiscard]] Result<std::string> selectFromTerminal(const std::string& title,
                                                     const std::vector<Option>& options, int in,
                                                     int out);
[[nodiscard]] Result<std::string> selectFromLines(const std::string& title,
                                                  const std::vector<Option>& options, int in,
                                                  int out);

}  // namespace upcloud::ui
