#include "remote/cloudinit.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/interrupt.h"
#include "core/strings.h"
#include "remote/knownhosts.h"
#include "remote/ssh.h"
#include "remote/sync.h"
#include "ui/prompt.h"

namespace upcloud {

namespace {

// What the operator's answer to the re-run question decides.
enum class Consent { Yes, No, NoAnswer };

// On a terminal an empty answer takes the default (yes), as the question
// shows it. Read from a pipe or a file, only an explicit "y" or "yes"
// counts: an empty line or the end of input is no answer, and nothing runs.
Consent consentOf(const std::optional<std::string>& line, bool terminal) {
  std::string answer = line ? toLower(trimSpace(*line)) : std::string();
  if (answer == "y" || answer == "yes") return Consent::Yes;
  if (answer.empty()) {
    if (terminal && line) return Consent::Yes;
    if (!terminal) return Consent::NoAnswer;
  }
  return Consent::No;
}

void storeReference(Remote& remote, ui::Reporter& out, const std::string& ip,
                    const std::string& script) {
  if (auto st = writeRemoteCloudInit(remote, ip, script); !st) {
    out.warning("  WARNING: could not update remote cloud-init reference: {}",
                st.error().message());
  }
}

}  // namespace

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * len);
  // Two digits per byte keep leading zeros (10 gives "0a"), so the 32 bytes give 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Status writeRemoteCloudInit(Remote& remote, const std::string& ip, const std::string& script) {
  // The script holds the configurations and so their secrets: the copy is
  // made root's only (0600) in a new file under umask 077, which then
  // replaces the old copy, so at no moment can others read it.
  const std::string path = shellQuote(std::string(kCloudInitReferencePath));
  SSHResult r =
      remote.runSSH(ip,
                    fmt::format("set -e\numask 077\ndir=$(dirname {0})\nmkdir -p \"$dir\"\n"
                                // Outside the scripts directory, whose every
                                // file cloud-init would run.
                                "tmp=$(mktemp \"$dir/../.part-001.XXXXXX\")\n"
                                "trap 'rm -f -- \"$tmp\"' EXIT\n"
                                "echo '{1}' | base64 -d > \"$tmp\"\n"
                                "chmod 0600 -- \"$tmp\"\n"
                                "mv -f -- \"$tmp\" {0}\n",
                                path, base64Encode(script)),
                    Stream::Off);
  return std::move(r.Status);
}

RemoteRead readCloudInitReference(Remote& remote, const std::string& ip) {
  return readRemoteFile(remote, ip, std::string(kCloudInitReferencePath));
}

bool cloudInitAsks(const RemoteRead& reference, const std::string& localScript) {
  if (!reference.ok()) return false;
  return reference.missing() || sha256Hex(trimSpace(localScript)) != sha256Hex(reference.Text);
}

Status syncCloudInit(Remote& remote, ui::Reporter& out, const std::string& name,
                     const std::string& ip, const std::string& localScript, int answerFd) {
  return syncCloudInit(remote, out, name, ip, localScript, readCloudInitReference(remote, ip),
                       answerFd);
}

Status syncCloudInit(Remote& remote, ui::Reporter& out, const std::string& name,
                     const std::string& ip, const std::string& localScript, const RemoteRead& read,
                     int answerFd) {
  if (!read.ok()) {
    out.detail("  cloud-init: could not reach {} ({})", name, read.Status.error().message());
    return {};
  }
  if (read.missing()) {
    out.detail("  cloud-init: not found on {} (server may need initial setup)", name);
  } else if (sha256Hex(trimSpace(localScript)) == sha256Hex(read.Text)) {
    out.detail("  cloud-init: up to date");
    return {};
  } else {
    out.detail("  cloud-init: differs from local");
  }

  out.prompt("  Re-run cloud-init on {}? [Y/n] ", name);
  const bool terminal = ::isatty(answerFd) == 1;
  const std::optional<std::string> line = ui::readLine(answerFd);
  // An interrupt at the question ends the run there: nothing runs, and the
  // reference stays as it was, so the next run asks again.
  UC_TRY(checkInterrupt());
  switch (consentOf(line, terminal)) {
    case Consent::Yes:
      break;
    case Consent::No:
      out.detail("  Skipped");
      storeReference(remote, out, ip, localScript);
      return {};
    case Consent::NoAnswer:
      // The reference stays as it was: the question comes again next run.
      out.detail(
          "  Skipped: no answer on standard input (not a terminal); answer \"y\" to re-run it");
      return {};
  }

  out.detail("  Running cloud-init on {} ({})... (this may take several minutes)", name, ip);
  SSHResult run = remote.runSSH(ip, localScript, Stream::On);
  if (!run.ok()) {
    out.detail("  ERROR: {}", run.Status.error().message());
    out.detail("  Output:");
    out.text(run.Output + "\n");
    Error e(fmt::format("cloud-init {} failed", name));
    e.withCause(run.Status.error());
    return fail(std::move(e));
  }
  // Only a script that ran through becomes the reference: after a failed run
  // the old reference stays, so the next provision offers the run again.
  storeReference(remote, out, ip, localScript);
  out.detail("  {}: cloud-init complete", name);
  return {};
}

Status waitForSetup(Remote& remote, ui::Reporter& out, const std::string& ip,
                    const std::string& name, std::chrono::milliseconds pause, int probes,
                    std::chrono::steady_clock::time_point until, const std::atomic<bool>* stop) {
  auto sshWait = out.wait("  {} ({}): waiting for SSH...", name, ip);
  for (int attempt = 1;; ++attempt) {
    SSHResult probe = remote.runSSH(ip, "echo ssh_ready", Stream::Off);
    if (probe.ok()) break;
    // Nothing is waited for after an interrupt.
    if (probe.Status.error().is(ErrorKind::Interrupted)) return fail(probe.Status.error());
    // A server whose key is not the recorded one is not waited for.
    if (isHostKeyRefusal(probe.Status.error())) return fail(probe.Status.error());
    if (attempt >= probes) {
      // The last probe's failure says what to try next (the client's own
      // words, the command to run by hand).
      Error e(fmt::format("SSH not available after {} on {} ({}): {}", durationText(pause * probes),
                          name, ip, probe.Status.error().message()),
              probe.Status.error().kind());
      e.withCause(probe.Status.error());
      return fail(std::move(e));
    }
    if (until != std::chrono::steady_clock::time_point::max() &&
        until - std::chrono::steady_clock::now() < pause) {
      Error e(fmt::format("SSH not available on {} ({}) before the run's deadline", name, ip));
      e.withCause(probe.Status.error());
      return fail(std::move(e));
    }
    // The pause in short slices, so an interrupt or a stop ends it soon.
    const auto resume = std::chrono::steady_clock::now() + pause;
    for (auto now = std::chrono::steady_clock::now(); now < resume;
         now = std::chrono::steady_clock::now()) {
      UC_TRY(checkInterrupt());
      if (stop != nullptr && stop->load()) return fail(fmt::format("wait for {} stopped", name));
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          resume - now, std::chrono::milliseconds(100)));
    }
  }

  sshWait.done();
  auto cloudInitWait = out.wait("  {}: waiting for cloud-init...", name);
  SSHResult wait = remote.runSSH(ip, "cloud-init status --wait 2>/dev/null || true", Stream::Off);
  if (!wait.ok()) return failWrap(wait.Status.error(), "cloud-init wait on {}: {}", name);
  cloudInitWait.done();
  out.detail("  {}: ready", name);
  return {};
}

}  // namespace upcloud
