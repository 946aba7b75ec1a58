#include "remote/cloudinit.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdio>
#include <thread>

#include "core/strings.h"
#include "remote/ssh.h"
#include "remote/sync.h"
#include "ui/prompt.h"

namespace upcloud {

namespace {

template <typename... A>
void say(fmt::format_string<A...> f, A&&... args) {
  fmt::print(f, std::forward<A>(args)...);
  std::fflush(stdout);
}

// "5 minutes", "30 seconds", "1500 milliseconds".
std::string spanText(std::chrono::milliseconds span) {
  auto count = [](long long n, const char* unit) {
    return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
  };
  long long ms = span.count();
  if (ms > 0 && ms % 60000 == 0) return count(ms / 60000, "minute");
  if (ms % 1000 == 0) return count(ms / 1000, "second");
  return count(ms, "millisecond");
}

bool isYes(const std::optional<std::string>& line) {
  std::string answer = line ? toLower(trimSpace(*line)) : std::string();
  return answer.empty() || answer == "y" || answer == "yes";
}

void storeReference(const std::string& ip, const std::string& script) {
  if (auto st = writeRemoteCloudInit(ip, script); !st) {
    say("  WARNING: could not update remote cloud-init reference: {}\n", st.error().message());
  }
}

}  // namespace

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Status writeRemoteCloudInit(const std::string& ip, const std::string& script) {
  const std::string_view path = kCloudInitReferencePath;
  SSHResult r = runSSH(ip,
                       fmt::format("mkdir -p $(dirname {}) && echo '{}' | base64 -d > {}", path,
                                   base64Encode(script), path),
                       Stream::Off);
  return std::move(r.status);
}

Status syncCloudInit(const std::string& name, const std::string& ip, const std::string& localScript,
                     int answerFd) {
  RemoteRead read = readRemoteFile(ip, std::string(kCloudInitReferencePath));
  if (!read.ok()) {
    say("  cloud-init: could not reach {} ({})\n", name, read.status.error().message());
    return {};
  }
  if (read.missing()) {
    say("  cloud-init: not found on {} (server may need initial setup)\n", name);
  } else if (sha256Hex(trimSpace(localScript)) == sha256Hex(read.text)) {
    say("  cloud-init: up to date\n");
    return {};
  } else {
    say("  cloud-init: differs from local\n");
  }

  say("  Re-run cloud-init on {}? [Y/n] ", name);
  if (!isYes(ui::readLine(answerFd))) {
    say("  Skipped\n");
    storeReference(ip, localScript);
    return {};
  }

  say("  Running cloud-init on {} ({})... (this may take several minutes)\n", name, ip);
  SSHResult run = runSSH(ip, localScript, Stream::On);
  if (!run.ok()) {
    say("  ERROR: {}\n", run.status.error().message());
    say("  Output:\n{}\n", run.output);
    Error e(fmt::format("cloud-init {} failed", name));
    e.withCause(run.status.error());
    return fail(std::move(e));
  }
  // Only a script that ran through becomes the reference: after a failed run
  // the old reference stays, so the next provision offers the run again.
  storeReference(ip, localScript);
  say("  {}: cloud-init complete\n", name);
  return {};
}

Status waitForSetup(const std::string& ip, const std::string& name, std::chrono::milliseconds pause,
                    int probes) {
  say("  {} ({}): waiting for SSH...\n", name, ip);
  for (int attempt = 1;; ++attempt) {
    SSHResult probe = runSSH(ip, "echo ssh_ready", Stream::Off);
    if (probe.ok()) break;
    if (attempt >= probes) {
      Error e(
          fmt::format("SSH not available after {} on {} ({})", spanText(pause * probes), name, ip));
      e.withCause(probe.status.error());
      return fail(std::move(e));
    }
    std::this_thread::sleep_for(pause);
  }

  say("  {}: waiting for cloud-init...\n", name);
  SSHResult wait = runSSH(ip, "cloud-init status --wait 2>/dev/null || true", Stream::Off);
  if (!wait.ok()) return failWrap(wait.status.error(), "cloud-init wait on {}: {}", name);
  say("  {}: ready\n", name);
  return {};
}

}  // namespace upcloud
