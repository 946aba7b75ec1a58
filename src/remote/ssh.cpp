#include "remote/ssh.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "core/beside.h"
#include "core/fsutil.h"
#include "core/strings.h"
#include "proc/process.h"
#include "remote/knownhosts.h"
#include "remote/steptrace.h"

namespace upcloud {

namespace {

// A unix socket path holds at most 107 bytes. While the client sets up a
// master it binds <ControlPath>.<16 random characters>, and %C is 40 hex
// digits, so the directory may take 107 - 58 = 49 of them; with the
// 19 of "/upcloud-ssh.XXXXXX" that leaves 30 for the temporary directory.
constexpr size_t kMaxTempBase = 30;

std::string controlBase() {
  const char* t = ::getenv("TMPDIR");
  if (t != nullptr && t[0] == '/' && std::strlen(t) <= kMaxTempBase) return t;
  return "/tmp";
}

// How long a master stays without sessions before it ends by itself: far
// longer than any pause between two calls of one run, and the bound on a
// master whose tool was killed before it could close it.
constexpr const char* kControlPersist = "ControlPersist=120";
// A master whose server has gone silent is given up after 3 unanswered
// keepalives, 15 s apart, rather than holding every later session.
constexpr const char* kServerAlive = "ServerAliveInterval=15";

}  // namespace

OpenSSHRemote::OpenSSHRemote(Sharing sharing, ui::Reporter* debug)
    : debug_(debug),
      shared_(sharing == Sharing::PerServer ? std::make_unique<SharedConnections>() : nullptr) {}

std::vector<std::string> OpenSSHRemote::sharedOptions(const std::string& ip) {
  if (shared_ == nullptr) return {};
  return shared_->optionsFor(ip);
}

std::vector<std::string> OpenSSHRemote::runSSHArgs(const std::string& ip) {
  std::vector<std::string> args = hostKeyUseFor(ip).Options;
  args.insert(args.end(), {"-o", "ConnectTimeout=10"});
  for (auto& o : sharedOptions(ip)) args.push_back(std::move(o));
  args.push_back("root@" + ip);
  args.push_back("bash -s");
  return args;
}

std::vector<std::string> OpenSSHRemote::sshCommandArgs(const std::string& ip,
                                                       const std::vector<std::string>& command) {
  std::vector<std::string> args = runSSHArgs(ip);
  args.pop_back();  // "bash -s"
  // The command's own streams are the tool's: the client's notices (a key
  // learned at the first contact) stay out of them, its errors do not.
  args.insert(args.begin(), {"-o", "LogLevel=ERROR"});
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

Result<proc::Outcome> OpenSSHRemote::runCommand(const std::string& ip,
                                                const std::vector<std::string>& command,
                                                RemoteInput input) {
  // No command goes to a server whose key is not the recorded one.
  if (HostKeyUse use = hostKeyUseFor(ip); !use.Allowed) return fail(use.Allowed.error());
  proc::Launch launch;
  launch.Program = "ssh";
  launch.Args = sshCommandArgs(ip, command);
  launch.Env = proc::childEnvironment();
  launch.Input = input == RemoteInput::Terminal ? proc::Input::Inherit : proc::Input::Null;
  launch.Output = proc::Output::Inherit;
  // A client that reads the terminal must stay in the foreground group (a
  // background one is stopped when it reads); one that does not is given the
  // interrupt by the handler.
  launch.OwnProcessGroup = input == RemoteInput::Null;
  std::string what;
  for (const auto& w : command) what += (what.empty() ? "" : " ") + w;
  return runRemoteStep(debug_, launch, ip, scriptSummary(what));
}

std::string oneUnit(std::string_view script) {
  std::string unit = "{ :\n";
  unit += script;
  if (!unit.empty() && unit.back() != '\n') unit += '\n';
  unit += "}\n";
  return unit;
}

std::string sshTimeoutText(std::chrono::milliseconds limit) {
  return "SSH command timed out after " + durationText(limit);
}

namespace {

// What a finished call tells about the server's key: a client that reached
// the server lets a key met for the first time be recorded; one that
// refused the key fails with what to do.
Status afterContact(const std::string& ip, const proc::Outcome& o) {
  if (o.TermSignal == 0 && !o.TimedOut && o.ExitCode == kSSHClientFailure) {
    if (o.Output.find("Host key verification failed") != std::string::npos ||
        o.Output.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos) {
      return fail(hostKeyRefused(ip));
    }
    return {};
  }
  noteHostKeyContact(ip);
  return {};
}

}  // namespace

SSHResult sshResultOf(const std::string& ip, proc::Outcome o, std::chrono::milliseconds limit) {
  SSHResult result;
  result.Output = std::move(o.Output);
  if (o.TimedOut) {
    result.Status = fail(sshTimeoutText(limit), ErrorKind::Timeout);
  } else if (o.TermSignal == 0 && o.ExitCode == kSSHClientFailure) {
    result.Status = fail(sshClientError(ip, result.Output, o.exitError()));
  } else if (!o.success()) {
    result.Status = fail(o.exitError());
  }
  return result;
}

SSHResult OpenSSHRemote::runScript(const std::string& ip, const std::string& script, Stream stream,
                                   std::chrono::milliseconds limit) {
  SSHResult result;
  // No script goes to a server whose key is not the recorded one.
  if (HostKeyUse use = hostKeyUseFor(ip); !use.Allowed) {
    result.Status = fail(use.Allowed.error());
    return result;
  }
  proc::Launch launch;
  launch.Program = "ssh";
  launch.Args = runSSHArgs(ip);
  launch.Input = proc::Input::Data;
  launch.StdinData = oneUnit(script);
  launch.Env = proc::childEnvironment();
  launch.Output = stream == Stream::On ? proc::Output::Tee : proc::Output::Combined;
  launch.Limit = limit;
  // The limit kills the client's whole process group (the client and any
  // helper it started), never the tool.
  launch.OwnProcessGroup = true;

  auto outcome = runRemoteStep(debug_, launch, ip, scriptSummary(script));
  if (!outcome) {
    result.Status = fail(outcome.error());
    return result;
  }
  Status key = afterContact(ip, *outcome);
  if (!key) {
    result.Output = std::move(outcome->Output);
    result.Status = fail(key.error());
    return result;
  }
  return sshResultOf(ip, std::move(*outcome), limit);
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

std::vector<std::string> OpenSSHRemote::scpArgs(const std::string& localPath, const std::string& ip,
                                                const std::string& remotePath) {
  std::vector<std::string> args = hostKeyUseFor(ip).Options;
  args.insert(args.end(), {"-o", "ConnectTimeout=10"});
  for (auto& o : sharedOptions(ip)) args.push_back(std::move(o));
  args.push_back(localPath);
  args.push_back("root@" + ip + ":" + remotePath);
  return args;
}

Status Remote::scpFile(ui::Reporter& out, const std::string& localPath, const std::string& ip,
                       const std::string& remotePath, Stream stream) {
  UC_TRY(uploadFile(out, localPath, ip, remotePath, stream));
  return {};
}

std::string uploadTempPath(const std::string& remotePath) { return remotePath + ".upload"; }

std::string installUploadScript(const std::string& remotePath, const FileDigest& expected,
                                mode_t mode) {
  const std::string tmp = shellQuote(uploadTempPath(remotePath));
  return fmt::format(
      "set -euo pipefail\n"
      "size=$(stat -c %s -- {0})\n"
      "sum=$(sha256sum < {0})\n"
      "sum=${{sum%% *}}\n"
      "if [ \"$size\" != {2} ] || [ \"$sum\" != {3} ]; then\n"
      "    rm -f -- {0}\n"
      "    echo \"{4} $size $sum\"\n"
      "    exit 1\n"
      "fi\n"
      "chmod {5:o} -- {0}\n"
      "sync -- {0} 2>/dev/null || true\n"
      "mv -f -- {0} {1}\n",
      tmp, shellQuote(remotePath), expected.Size, expected.Sha256, kUploadMismatchMarker,
      static_cast<unsigned>(mode & 07777));
}

Result<Uploaded> Remote::uploadFile(ui::Reporter& out, const std::string& localPath,
                                    const std::string& ip, const std::string& remotePath,
                                    Stream stream) {
  out.detail("  uploading {} \u2192 {}:{}", baseName(localPath), ip, remotePath);
  UC_TRY_ASSIGN(FileDigest local, digestFile(localPath));
  struct stat st {};
  if (::stat(localPath.c_str(), &st) != 0) return fail(systemError("stat " + localPath, errno));

  // The copy goes beside the target; the file in use stays whole until the
  // rename below.
  UC_TRY(copyForUpload(out, localPath, ip, remotePath, stream));

  SSHResult installed = runSSH(ip, installUploadScript(remotePath, local, st.st_mode), Stream::Off);
  if (!installed.ok()) {
    const std::string marker = std::string(kUploadMismatchMarker) + " ";
    for (const auto& line : splitLines(stripSSHNotices(installed.Output))) {
      if (line.rfind(marker, 0) != 0) continue;
      return fail(fmt::format(
          "uploaded {} does not match the local file ({} bytes, sha256 {} "
          "expected; {} arrived)",
          baseName(localPath), local.Size, local.Sha256, visibleText(line.substr(marker.size()))));
    }
    return failWrap(installed.Status.error(), "install {}: {}", baseName(localPath));
  }
  return Uploaded{local};
}

Status OpenSSHRemote::copyForUpload(ui::Reporter& out, const std::string& localPath,
                                    const std::string& ip, const std::string& remotePath,
                                    Stream stream) {
  UC_TRY(hostKeyUseFor(ip).Allowed);
  proc::Launch launch;
  launch.Program = "scp";
  launch.Args = scpArgs(localPath, ip, uploadTempPath(remotePath));
  launch.Env = proc::childEnvironment();
  launch.Input = proc::Input::Null;
  launch.Output = stream == Stream::On ? proc::Output::Inherit : proc::Output::Combined;
  // No limit, so the client stays in the tool's process group and an
  // interrupt at the terminal reaches it too.
  launch.OwnProcessGroup = false;
  const std::string what = "upload " + baseName(localPath) + " to " + remotePath;
  if (stream == Stream::On) return runRemoteStepChecked(debug_, launch, ip, what);
  UC_TRY_ASSIGN(proc::Outcome o, runRemoteStep(debug_, launch, ip, what));
  if (!o.Output.empty()) {
    if (o.Output.back() != '\n') o.Output += '\n';
    out.text(o.Output);
  }
  if (o.TimedOut) return fail(launch.Program + " timed out", ErrorKind::Timeout);
  if (!o.success()) return fail(o.exitError());
  return {};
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

SharedConnections::~SharedConnections() { closeAll(); }

std::string SharedConnections::dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

std::vector<std::string> SharedConnections::servers() const {
  std::lock_guard lock(mu_);
  return servers_;
}

std::vector<std::string> SharedConnections::optionsFor(const std::string& ip) {
  std::lock_guard lock(mu_);
  if (dirFailed_) return {};
  if (dir_.empty()) {
    // mkdtemp makes the directory with mode 0700: only this user reaches the
    // sockets, and through them the root sessions on the servers.
    std::string tmpl = controlBase() + "/upcloud-ssh.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      dirFailed_ = true;
      return {};
    }
    dir_ = tmpl;
  }
  if (std::find(servers_.begin(), servers_.end(), ip) == servers_.end()) servers_.push_back(ip);
  return {"-o", "ControlMaster=auto", "-o", "ControlPath=" + dir_ + "/%C",
          "-o", kControlPersist,      "-o", kServerAlive};
}

namespace {

// `ssh -O exit` for the master of ip. Also after an interrupt, when the
// runner starts nothing else: closing is what an interrupted run must still
// do. In a process group of its own (no signal of the terminal reaches it),
// streams on /dev/null, killed after 10 seconds.
void closeMasterOf(const std::string& dir, const std::string& ip) {
  proc::Launch launch;
  launch.Program = "ssh";
  launch.Args = {"-o", "ControlPath=" + dir + "/%C", "-O", "exit", "root@" + ip};
  launch.Input = proc::Input::Null;
  launch.Output = proc::Output::Combined;
  launch.Limit = std::chrono::seconds(10);
  launch.OwnProcessGroup = true;
  launch.EvenAfterInterrupt = true;
  (void)proc::run(launch);
}

}  // namespace

void SharedConnections::closeAll() {
  std::string dir;
  std::vector<std::string> servers;
  {
    std::lock_guard lock(mu_);
    dir = std::move(dir_);
    servers = std::move(servers_);
    dir_.clear();
    servers_.clear();
  }
  if (dir.empty()) return;
  // The same client and address as the sessions, so the same socket: the
  // master ends its sessions and its connection and removes the socket. A
  // server whose connection failed has no master; the call then fails.
  auto closeMaster = [dir](const std::string& ip) {
    closeMasterOf(dir, ip);
    return true;
  };
  // All servers at once; one for which no thread is to be had, in turn.
  (void)sideBySide(
      servers.size(), [&](size_t i) { return closeMaster(servers[i]); },
      [](size_t, bool) -> Status { return {}; });
  // A master removes its socket just before it exits: wait a moment for the
  // directory to empty, then remove it with whatever is left.
  namespace fs = std::filesystem;
  std::error_code ec;
  for (int i = 0; i < 600; ++i) {
    if (fs::is_empty(dir, ec) || ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fs::remove_all(dir, ec);
}

}  // namespace upcloud
