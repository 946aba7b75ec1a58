// The e2e binary started in the background, for what happens while it runs:
// a second run beside it, a signal in the middle of a request, an answer
// typed at its prompt once it asks.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/tool.h"

namespace upcloud::test {

class RunningTool {
 public:
  // Starts the e2e binary with args; env entries are set on top of the
  // test's own environment (an empty value removes the variable). Standard
  // input stays open until closeInput() or wait().
  RunningTool(const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env);
  // A run still going is killed.
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  pid_t pid() const { return pid_; }
  // What the operator types.
  void type(const std::string& text);
  void closeInput();
  void signal(int sig);

  // Waits until standard output holds text, or the run ends; true when it
  // holds it. A two-minute bound keeps a broken run from hanging the test.
  bool waitForOutput(const std::string& text);
  // Waits until the run holds the run lock of the e2e state file.
  bool waitForLock();
  // Closes standard input and waits for the end; the exit code is 128 +
  // the signal for a run a signal ended.
  ToolResult wait();

 private:
  TempDir dir_{"running"};
  pid_t pid_ = -1;
  int input_ = -1;
  bool ended_ = false;
  ToolResult result_;
};

}  // namespace upcloud::test
