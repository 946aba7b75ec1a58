// The debug stream's view of the servers: one line per remote step (an ssh
// script or an scp upload) with the program, the host, what it does, its
// exit status and the time it took. Scripts are summed up by their first
// line, cut before the first quote, so no value the script carries is shown.
// The OpenSSHRemote of a run writes them to the debug stream it was given
// (ui::debugStream() when the run started); without one nothing is written.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "proc/process.h"
#include "ui/reporter.h"

namespace upcloud {

// proc::run(launch), and its debug line "<program> <host> <what>: <exit> in
// <ms>ms" on debug, when it is not null.
[[nodiscard]] Result<proc::Outcome> runRemoteStep(ui::Reporter* debug, const proc::Launch& launch,
                                                  const std::string& host, const std::string& what);

// The same with the exit status as an error, as proc::runChecked().
[[nodiscard]] Status runRemoteStepChecked(ui::Reporter* debug, const proc::Launch& launch,
                                          const std::string& host, const std::string& what);

// What a script does, for the debug line: its first line that is not blank
// or a comment, cut before the first quote or here-document marker and to
// at most 80 characters, "[...]" marking a cut, and "(+N lines)" when more
// lines follow.
std::string scriptSummary(std::string_view script);

// The debug line of a step, without the "debug: " prefix.
std::string remoteTraceLine(const std::string& program, const std::string& host,
                            const std::string& what, const Result<proc::Outcome>& outcome,
                            std::chrono::milliseconds took);

}  // namespace upcloud
