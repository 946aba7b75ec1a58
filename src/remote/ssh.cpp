#include "remote/ssh.h"

#include <fmt/format.h>

#include "core/fsutil.h"
#include "core/strings.h"
#include "proc/process.h"
#include "remote/steptrace.h"

namespace upcloud {

std::vector<std::string> runSSHArgs(const std::string& ip) {
  return {"-o",     "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=10", "root@" + ip,
          "bash -s"};
}

std::string sshTimeoutText(std::chrono::milliseconds limit) {
  return "SSH command timed out after " + durationText(limit);
}

SSHResult runSSH(const std::string& ip, const std::string& script, Stream stream,
                 std::chrono::milliseconds limit) {
  proc::Launch launch;
  launch.program = "ssh";
  launch.args = runSSHArgs(ip);
  launch.input = proc::Input::Data;
  launch.stdinData = script;
  launch.env = proc::childEnvironment();
  launch.output = stream == Stream::On ? proc::Output::Tee : proc::Output::Combined;
  launch.limit = limit;
  // The limit kills the client's whole process group (the client and any
  // helper it started), never the tool.
  launch.ownProcessGroup = true;

  SSHResult result;
  auto outcome = runRemoteStep(launch, ip, scriptSummary(script));
  if (!outcome) {
    result.status = fail(outcome.error());
    return result;
  }
  result.output = std::move(outcome->output);
  if (outcome->timedOut) {
    result.status = fail(sshTimeoutText(limit), ErrorKind::Timeout);
  } else if (outcome->termSignal == 0 && outcome->exitCode == kSSHClientFailure) {
    result.status = fail(sshClientError(ip, result.output, outcome->exitError()));
  } else if (!outcome->success()) {
    result.status = fail(outcome->exitError());
  }
  return result;
}

Error sshClientError(const std::string& ip, std::string_view output, const Error& exit) {
  std::string last;
  for (const auto& line : splitLines(stripSSHNotices(output))) {
    std::string t = trimSpace(line);
    if (!t.empty()) last = t;
  }
  std::string text = fmt::format("ssh root@{} failed ({})", ip, exit.message());
  if (!last.empty()) text += ": " + last;
  text += fmt::format("; try it by hand: ssh root@{}", ip);
  Error e(text, ErrorKind::ExitStatus);
  e.withStatus(exit.status()).withCause(exit);
  return e;
}

std::vector<std::string> scpArgs(const std::string& localPath, const std::string& ip,
                                 const std::string& remotePath) {
  return {"-o",      "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=10",
          localPath, "root@" + ip + ":" + remotePath};
}

Status scpFile(ui::Reporter& out, const std::string& localPath, const std::string& ip,
               const std::string& remotePath) {
  out.detail("  uploading {} \u2192 {}:{}", baseName(localPath), ip, remotePath);
  // A binary that is running cannot be overwritten ("text file busy"), but it
  // can be unlinked; the result does not matter, only the copy's does.
  (void)runSSH(ip, "rm -f -- " + shellQuote(remotePath), Stream::Off);

  proc::Launch launch;
  launch.program = "scp";
  launch.args = scpArgs(localPath, ip, remotePath);
  launch.env = proc::childEnvironment();
  launch.input = proc::Input::Null;
  launch.output = proc::Output::Inherit;
  // No limit, so the client stays in the tool's process group and an
  // interrupt at the terminal reaches it too.
  launch.ownProcessGroup = false;
  return runRemoteStepChecked(launch, ip, "upload " + baseName(localPath) + " to " + remotePath);
}

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "Warning: Permanently added 'host' (ED25519) to the list of known hosts."
// and its CheckHostIP variant "... the ED25519 host key for IP address '...'
// to the list of known hosts."
bool isKnownHostsNotice(std::string_view line) {
  return startsWith(line, "Warning: Permanently added ") &&
         endsWith(line, " to the list of known hosts.");
}

constexpr std::string_view kPQWarning =
    "** WARNING: connection is not using a post-quantum key exchange algorithm.";

}  // namespace

std::string stripSSHNotices(std::string_view output) {
  std::string kept;
  kept.reserve(output.size());
  bool inPQBlock = false;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    size_t end = nl == std::string_view::npos ? output.size() : nl + 1;
    std::string_view line = output.substr(pos, end - pos);
    std::string_view text = line;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    pos = end;

    if (text == kPQWarning) {
      inPQBlock = true;
      continue;
    }
    // The block's further lines follow directly, each starting with "** ".
    if (inPQBlock && startsWith(text, "** ")) continue;
    inPQBlock = false;
    // A notice is always a whole line of its own; one at the very end of the
    // output without its line break still counts.
    if (isKnownHostsNotice(text)) continue;
    kept.append(line);
  }
  return kept;
}

}  // namespace upcloud
