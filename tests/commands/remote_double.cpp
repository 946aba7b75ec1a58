/*
 * Stands in for ssh and scp in step tests. The four overrides turn their arguments into a Call and
 * pass it to take(), which picks an outcome from the answer table and logs the call; the override
 * then shapes that outcome into its own return type. Answers must be added before the step runs,
 * since a call is matched when it is made. One mutex guards both table and log, so steps may call
 * from several threads.
 */
#include "commands/remote_double.h"

#include <algorithm>

namespace upcloud::test {

void RemoteDouble::answer(Answer a) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(a));
}

// Adds one row per kind because a row matches a single kind. An answer() added later for the same
// host still wins, as take() searches from the newest.
void RemoteDouble::unreachable(const std::string& host) {
  for (Kind k : {Kind::Script, Kind::Command, Kind::Copy}) {
    answer({host, "", "ssh: connect to host " + host + " port 22: Connection refused\n",
            kSSHClientFailure, false, k, 0});
  }
}

std::vector<RemoteDouble::Call> RemoteDouble::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RemoteDouble::scripts(const std::string& host) const {
  std::vector<std::string> out;
  // calls() returns a copy and has released the lock, so mu_ must not be held here.
  for (const Call& c : calls()) {
    if (c.What == Kind::Script && (host.empty() || c.Host == host)) out.push_back(c.Text);
  }
  return out;
}

proc::Outcome RemoteDouble::take(Call c) {
  std::lock_guard lock(mu_);
  proc::Outcome o;
  const std::string& text = c.What == Kind::Copy ? c.Target : c.Text;
  for (auto a = answers_.rbegin(); a != answers_.rend(); ++a) {
    if (a->What != c.What || (!a->Host.empty() && a->Host != c.Host)) continue;
    if (a->Uses < 0 || text.find(a->Match) == std::string::npos) continue;
    // Reply runs with mu_ held, so it must not call back into this double.
    o.Output = a->Reply ? a->Reply(c.Text) : a->Output;
    o.ExitCode = a->Exit;
    o.TimedOut = a->TimesOut;
    // A row with uses counts them down; at zero left it is spent (-1).
    if (a->Uses > 0 && --a->Uses == 0) a->Uses = -1;
    break;
  }
  // Moved only now: text refers into c and the loop reads it.
  calls_.push_back(std::move(c));
  return o;
}

SSHResult RemoteDouble::runScript(const std::string& ip, const std::string& script, Stream stream,
                                  std::chrono::milliseconds limit) {
  return sshResultOf(ip, take({Kind::Script, ip, script, "", stream}), limit);
}

Result<proc::Outcome> RemoteDouble::runCommand(const std::string& ip,
                                               const std::vector<std::string>& command,
                                               RemoteInput) {
  std::string words;
  for (const auto& w : command) words += (words.empty() ? "" : " ") + w;
  return take({Kind::Command, ip, words, "", Stream::On});
}

Status RemoteDouble::copyForUpload(ui::Reporter& out, const std::string& localPath,
                                   const std::string& ip, const std::string& remotePath,
                                   Stream stream) {
  proc::Outcome o = take({Kind::Copy, ip, localPath, remotePath, stream});
  if (stream == Stream::Off && !o.Output.empty()) out.text(o.Output);
  if (o.TimedOut) return fail("scp timed out", ErrorKind::Timeout);
  if (!o.success()) return fail(o.exitError());
  return {};
}

// The batch is one call, so a row matching any one target decides the outcome for all items.
Status RemoteDouble::copyToTemp(const std::string& ip, const std::vector<UploadItem>& items,
                                std::string& output) {
  std::string locals, targets;
  for (const UploadItem& item : items) {
    locals += (locals.empty() ? "" : " ") + item.Local;
    targets += (targets.empty() ? "" : " ") + item.Remote;
  }
  proc::Outcome o = take({Kind::Copy, ip, locals, targets, Stream::Off});
  output += o.Output;
  if (o.TimedOut) return fail("scp timed out", ErrorKind::Timeout);
  if (!o.success()) return fail(o.exitError());
  return {};
}

RemoteDouble& useRemoteDouble(RunContext& run) {
  auto fake = std::make_unique<RemoteDouble>();
  // The reference stays valid after the move, for as long as run keeps this remote.
  RemoteDouble& kept = *fake;
  run.RemoteAccess = std::move(fake);
  return kept;
}

}  // namespace upcloud::test
