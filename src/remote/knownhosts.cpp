/*
 * Removes the recorded host key of one address from the ssh client's known-hosts files.
 * forgetHostKey first asks ssh for its effective configuration, parseKnownHostsEntry turns that
 * into an entry name and a list of files, and ssh-keygen then runs once for each file that exists.
 * The first step that fails ends the work, and its cause is wrapped with the address.
 */
#include "remote/knownhosts.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/strings.h"
#include "proc/process.h"

namespace upcloud {

namespace {

bool isAddress(const std::string& ip) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, ip.c_str(), &v4) == 1 || inet_pton(AF_INET6, ip.c_str(), &v6) == 1;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The words of a line after its keyword.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// Turns a finished run into a status, in the order not started, timed out, failed exit. For a
// failed exit the program's own words are added in brackets when it said something.
Status outcomeStatus(const Result<proc::Outcome>& outcome, const char* what) {
  if (!outcome) return fail(outcome.error());
  if (outcome->timedOut) return fail(fmt::format("{} timed out", what), ErrorKind::Timeout);
  if (!outcome->success()) {
    std::string said = trimSpace(outcome->err.empty() ? outcome->output : outcome->err);
    Error e = outcome->exitError();
    if (said.empty()) return fail(wrap(e, "{}: {}", what));
    return fail(wrap(e, "{}: {} ({})", what, said));
  }
  return {};
}

}  // namespace

KnownHostsEntry parseKnownHostsEntry(std::string_view sshConfig, const std::string& ip) {
  KnownHostsEntry entry;
  std::string alias;
  // Stands when the output has no port line.
  std::string port = "22";
  for (const auto& line : splitLines(sshConfig)) {
    std::vector<std::string> w = words(line);
    if (w.size() < 2) continue;
    const std::string key = toLower(w[0]);
    if (key == "hostkeyalias") {
      alias = w[1];
    } else if (key == "port") {
      port = w[1];
    } else if (key == "userknownhostsfile") {
      // One line can name several files; "none" is ssh's word for no file, not a path.
      for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] != "none") entry.Files.push_back(w[i]);
      }
    }
  }
  // An alias is used as it stands, without the port. Without one, port 2222 gives "[ip]:2222",
  // while port 22 gives the bare address.
  if (!alias.empty()) {
    entry.Name = alias;
  } else if (port == "22") {
    entry.Name = ip;
  } else {
    entry.Name = "[" + ip + "]:" + port;
  }
  return entry;
}

Status forgetHostKey(const std::string& ip) {
  auto failure = [&](const Error& cause) {
    return failWrap(cause, "forget host key of {}: {}", ip);
  };
  // Checked before any program starts, so a host name or an empty string never reaches ssh.
  if (!isAddress(ip)) return failure(Error("not an IP address", ErrorKind::Invalid));

  proc::Launch ask;
  ask.program = "ssh";
  ask.args = {"-G", "root@" + ip};
  ask.input = proc::Input::Null;
  ask.output = proc::Output::Separate;
  ask.limit = std::chrono::seconds(30);
  auto config = proc::run(ask);
  if (auto st = outcomeStatus(config, "ssh -G"); !st) return failure(st.error());
  KnownHostsEntry entry = parseKnownHostsEntry(config->out, ip);

  for (const auto& file : entry.Files) {
    // ssh-keygen -R fails on a file that is not there, and such a file has no entry to remove.
    if (!exists(file)) continue;
    proc::Launch remove;
    remove.program = "ssh-keygen";
    remove.args = {"-R", entry.Name, "-f", file};
    remove.input = proc::Input::Null;
    remove.output = proc::Output::Separate;
    remove.limit = std::chrono::seconds(30);
    auto removed = proc::run(remove);
    if (auto st = outcomeStatus(removed, "ssh-keygen -R"); !st) return failure(st.error());
  }
  return {};
}

}  // namespace upcloud
