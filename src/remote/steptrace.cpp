/*
 * Runs a remote command through proc::run and, when a reporter is given, times it and writes one
 * line on how it ended. runRemoteStepChecked builds on runRemoteStep and turns a bad ending into
 * an error, while scriptSummary stands apart and shortens a script to one line of text. No state
 * is kept between calls.
 */
#include "remote/steptrace.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "ui/reporter.h"

namespace upcloud {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSummaryWidth = 80;

}  // namespace

std::string scriptSummary(std::string_view script) {
  std::vector<std::string> lines = splitLines(script);
  size_t first = 0;
  while (first < lines.size()) {
    std::string t = trimSpace(lines[first]);
    if (!t.empty() && t[0] != '#') break;
    ++first;
  }
  if (first == lines.size()) return "(empty script)";
  std::string head = trimSpace(lines[first]);
  bool cut = false;
  // The cut falls at the first quote or just after the first here-document marker, whichever comes
  // first: cat > f <<'EOF' becomes cat > f << [...]. With neither, stop stays npos and nothing is
  // cut here.
  size_t stop = head.find_first_of("'\"");
  if (size_t heredoc = head.find("<<"); heredoc < stop) stop = heredoc + 2;
  if (stop != std::string::npos && stop < head.size()) {
    head = trimSpace(head.substr(0, stop));
    cut = true;
  }
  // The width counts the bytes of the head alone; the cut mark and the line count come on top.
  if (head.size() > kSummaryWidth) {
    head.resize(kSummaryWidth);
    cut = true;
  }
  if (cut) head += " [...]";
  size_t more = 0;
  for (size_t i = first + 1; i < lines.size(); ++i) {
    if (!trimSpace(lines[i]).empty()) ++more;
  }
  if (more > 0) head += fmt::format(" (+{} lines)", more);
  return head;
}

std::string remoteTraceLine(const std::string& program, const std::string& host,
                            const std::string& what, const Result<proc::Outcome>& outcome,
                            std::chrono::milliseconds took) {
  std::string result;
  if (!outcome) {
    result = outcome.error().message();
  } else if (outcome->TimedOut) {
    result = "time limit reached";
  } else if (outcome->TermSignal != 0) {
    result = outcome->exitError().message();
  } else {
    result = fmt::format("exit status {}", outcome->ExitCode);
  }
  return fmt::format("{} {} {}: {} in {}ms", program, host, what, result, took.count());
}

Result<proc::Outcome> runRemoteStep(ui::Reporter* debug, const proc::Launch& launch,
                                    const std::string& host, const std::string& what) {
  if (debug == nullptr) return proc::run(launch);
  auto started = Clock::now();
  auto outcome = proc::run(launch);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  // Failed runs are traced too, and the outcome goes back unchanged.
  debug->debug(remoteTraceLine(launch.Program, host, what, outcome, took));
  return outcome;
}

Status runRemoteStepChecked(ui::Reporter* debug, const proc::Launch& launch,
                            const std::string& host, const std::string& what) {
  UC_TRY_ASSIGN(proc::Outcome o, runRemoteStep(debug, launch, host, what));
  // Tested before success() so that a timeout keeps its own error kind.
  if (o.TimedOut) return fail(launch.Program + " timed out", ErrorKind::Timeout);
  if (!o.success()) return fail(o.exitError());
  return {};
}

}  // namespace upcloud
