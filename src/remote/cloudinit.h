// The first-boot script of servers that already run, and the wait for a new
// server's first boot.
//
// Every server keeps a reference copy of the first-boot script it corresponds
// to, where cloud-init keeps the instance's user-data script. A provision run
// compares it with the script a new server would get today and, with the
// operator's consent, re-runs the new script and makes it the reference.
//
// Their lines are detail lines (two leading blanks) of the caller's reporter.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "remote/sync.h"
#include "ui/reporter.h"

namespace upcloud {

// Where a server keeps the reference copy of its first-boot script.
inline constexpr std::string_view kCloudInitReferencePath =
    "/var/lib/cloud/instance/scripts/part-001";

// The SHA-256 digest of text as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

// Compares the server's reference copy with localScript (both without
// leading and trailing white space, by digest). Up to date: shows
// "  cloud-init: up to date". Missing or different: says so and asks
// "  Re-run cloud-init on <name>? [Y/n] ", reading one line from answerFd
// (standard input); an empty answer, end of input, "y" or "yes" (any case,
// surrounding blanks ignored) count as yes.
//
// Yes: runs localScript on the server with its output shown live, and only
// after the run succeeded stores it as the reference copy, so a failed run
// leaves the old reference and the next provision asks again. Anything else:
// shows "  Skipped" and stores the reference copy without running it. A
// failed store is a warning line, not an error.
//
// An unreachable server is reported with one line and counts as success.
// Errors: "cloud-init <name> failed" when the re-run failed (its error and
// its output are shown first; the error is kept as the cause).
[[nodiscard]] Status syncCloudInit(Remote& remote, ui::Reporter& out, const std::string& name,
                                   const std::string& ip, const std::string& localScript,
                                   int answerFd = 0);

// The same with the reference copy read already (readCloudInitReference), so
// the reads of several servers can be made at once before any of them asks.
[[nodiscard]] Status syncCloudInit(Remote& remote, ui::Reporter& out, const std::string& name,
                                   const std::string& ip, const std::string& localScript,
                                   const RemoteRead& reference, int answerFd = 0);

// The read of the server's reference copy that syncCloudInit compares.
RemoteRead readCloudInitReference(Remote& remote, const std::string& ip);

// Whether syncCloudInit, given this read of the reference copy, asks the
// operator (the server answered, and its copy is missing or differs).
bool cloudInitAsks(const RemoteRead& reference, const std::string& localScript);

// Stores script exactly (not trimmed) as the server's reference copy, through
// base64 so that no byte of it is read by the shell. The copy holds secrets:
// it is written as a new file of mode 0600 that replaces the old one.
// Returns the runner's error unchanged.
[[nodiscard]] Status writeRemoteCloudInit(Remote& remote, const std::string& ip,
                                          const std::string& script);

// How long waitForSetup waits between two failed ssh probes, and how many it
// makes.
inline constexpr std::chrono::milliseconds kSetupProbePause = std::chrono::seconds(10);
inline constexpr int kSetupProbes = 30;

// Waits until the server at ip accepts an ssh login (up to `probes` probes,
// `pause` apart; the first probe that gets through ends the wait at once),
// then until cloud-init has finished its first boot. Shows the two waits,
// "  <name> (<ip>): waiting for SSH..." and "  <name>: waiting for
// cloud-init...", then "  <name>: ready". Whether cloud-init succeeded is not
// examined.
// Errors: "SSH not available after 5 minutes on <name> (<ip>): <the last
// probe's failure>" (the span is probes × pause; that failure, with the ssh
// client's own last line and the command to try by hand, is the cause and
// gives the kind), "SSH not available on <name> (<ip>) before the run's
// deadline: <the last probe's failure>" (when `until` comes before the next
// probe would), "cloud-init wait on <name>: {}".
// The pause between probes ends early on an interrupt (the interrupt's
// error) and, when stop is given, once *stop is true ("wait for <name>
// stopped": the wait of another server failed and the run ends).
[[nodiscard]] Status waitForSetup(
    Remote& remote, ui::Reporter& out, const std::string& ip, const std::string& name,
    std::chrono::milliseconds pause = kSetupProbePause, int probes = kSetupProbes,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
    const std::atomic<bool>* stop = nullptr);

}  // namespace upcloud
