#include "remote/knownhosts.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <mutex>

#include "core/fsutil.h"
#include "core/state.h"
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

// The registry of the DeploymentHostKeys in effect.
struct Registry {
  std::mutex mu;
  bool active = false;
  std::string file;
  // Addresses whose key was checked (pinned) or whose old entry was removed
  // (learning) in this run, and the fingerprints learned.
  std::map<std::string, std::string> checked;  // ip → recorded fingerprint, "" while learning
  std::map<std::string, std::string> learned;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string activeFile() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.active ? r.file : std::string();
}

// The fingerprint state.json records for the server at ip.
std::string recordedFor(const std::string& ip) {
  auto onDisk = stateOnDisk();
  if (!onDisk) return "";
  for (const ServerState* s : {&onDisk->Appview, &onDisk->Hold}) {
    if (s->PublicIP == ip) return s->HostKey;
  }
  return "";
}

Status removeEntry(const std::string& file, const std::string& name) {
  // ssh-keygen -R rewrites the whole file (through a link of it named
  // "<file>.old"): two at once on one file fail or lose one's removal, and
  // the servers of a run are reached side by side.
  static std::mutex rewriting;
  std::lock_guard lock(rewriting);
  if (!exists(file)) return {};
  proc::Launch remove;
  remove.program = "ssh-keygen";
  remove.args = {"-R", name, "-f", file};
  remove.input = proc::Input::Null;
  remove.output = proc::Output::Separate;
  remove.limit = std::chrono::seconds(30);
  return outcomeStatus(proc::run(remove), "ssh-keygen -R");
}

}  // namespace

// Beside the state file: "known_hosts" beside the compiled-in one, and
// "<state file>.known_hosts" beside one chosen with --state, so that two
// state files in one directory keep their servers' keys apart.
std::string deploymentKnownHostsPath() {
  const std::string state = statePath();
  if (state == defaultStatePath()) return joinPath(stateDirectory(), "known_hosts");
  return state + ".known_hosts";
}

Result<std::string> fingerprintIn(const std::string& file, const std::string& name) {
  if (!exists(file)) return std::string();
  proc::Launch find;
  find.program = "ssh-keygen";
  find.args = {"-l", "-F", name, "-f", file};
  find.input = proc::Input::Null;
  find.output = proc::Output::Separate;
  find.limit = std::chrono::seconds(30);
  auto found = proc::run(find);
  if (!found) return failWrap(found.error(), "read host key of {}: {}", name);
  // Exit status 1: no entry for name.
  if (found->success() || found->exitCode == 1) {
    for (const auto& line : splitLines(found->out)) {
      if (line.empty() || line[0] == '#') continue;
      for (const auto& w : words(line)) {
        if (w.rfind("SHA256:", 0) == 0) return w;
      }
    }
    return std::string();
  }
  return failWrap(outcomeStatus(found, "ssh-keygen -F").error(), "read host key of {}: {}", name);
}

DeploymentHostKeys::DeploymentHostKeys(std::string file) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.active) return;
  r.active = true;
  owner_ = true;
  r.file = std::move(file);
  r.checked.clear();
  r.learned.clear();
}

DeploymentHostKeys::~DeploymentHostKeys() {
  if (!owner_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.active = false;
  r.checked.clear();
  r.learned.clear();
}

bool isHostKeyRefusal(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->code() == kHostKeyRefusedCode) return true;
  }
  return false;
}

Error hostKeyRefused(const std::string& ip) {
  const std::string file = activeFile();
  const std::string recorded = recordedFor(ip);
  Error e(fmt::format(
      "host key of {} is not the one recorded for this deployment{}: nothing was sent to it. "
      "Someone may be in between, or the server was rebuilt outside this tool. Compare the "
      "key on the server's console; only if it is the server's own, remove the old key with "
      "`ssh-keygen -R {} -f {}` and the server's \"host_key\" from state.json, then run again",
      ip, recorded.empty() ? "" : " (" + recorded + ")", ip,
      file.empty() ? "<known_hosts>" : file));
  e.withCode(kHostKeyRefusedCode);
  return e;
}

HostKeyUse hostKeyUseFor(const std::string& ip) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (!r.active) return {{"-o", "StrictHostKeyChecking=accept-new"}, {}};
  const std::string file = r.file;
  std::string recorded = recordedFor(ip);
  if (recorded.empty()) {
    auto learned = r.learned.find(ip);
    if (learned != r.learned.end()) recorded = learned->second;
  }
  const std::vector<std::string> strict = {"-o", "UserKnownHostsFile=" + file, "-o",
                                           "StrictHostKeyChecking=yes"};
  auto seen = r.checked.find(ip);
  if (seen != r.checked.end() && seen->second == recorded) {
    if (recorded.empty()) {
      return {{"-o", "UserKnownHostsFile=" + file, "-o", "StrictHostKeyChecking=accept-new"}, {}};
    }
    return {strict, {}};
  }
  lock.unlock();
  if (!recorded.empty()) {
    // The key the file holds must be the one state.json records.
    auto inFile = fingerprintIn(file, ip);
    if (!inFile) return {{}, fail(inFile.error())};
    if (*inFile != recorded) return {{}, fail(hostKeyRefused(ip))};
    lock.lock();
    r.checked[ip] = recorded;
    return {strict, {}};
  }
  // Nothing recorded: an entry of an earlier server at this address is not
  // this server's.
  if (auto st = removeEntry(file, ip); !st) return {{}, fail(st.error())};
  lock.lock();
  r.checked[ip] = "";
  return {{"-o", "UserKnownHostsFile=" + file, "-o", "StrictHostKeyChecking=accept-new"}, {}};
}

void noteHostKeyContact(const std::string& ip) {
  Registry& r = registry();
  std::string file;
  {
    std::lock_guard lock(r.mu);
    if (!r.active || r.learned.count(ip) != 0) return;
    auto seen = r.checked.find(ip);
    if (seen == r.checked.end() || !seen->second.empty()) return;
    file = r.file;
  }
  auto fp = fingerprintIn(file, ip);
  if (!fp || fp->empty()) return;
  std::lock_guard lock(r.mu);
  r.learned[ip] = *fp;
  r.checked[ip] = *fp;
}

std::map<std::string, std::string> learnedHostKeys() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.learned;
}

KnownHostsEntry parseKnownHostsEntry(std::string_view sshConfig, const std::string& ip) {
  KnownHostsEntry entry;
  std::string alias;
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
      for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] != "none") entry.Files.push_back(w[i]);
      }
    }
  }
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

  std::vector<std::string> files = entry.Files;
  if (std::string own = activeFile(); !own.empty()) files.push_back(own);
  for (const auto& file : files) {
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
