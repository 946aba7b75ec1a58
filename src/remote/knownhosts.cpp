#include "remote/knownhosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <set>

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
  if (outcome->TimedOut) return fail(fmt::format("{} timed out", what), ErrorKind::Timeout);
  if (!outcome->success()) {
    std::string said = trimSpace(outcome->Err.empty() ? outcome->Output : outcome->Err);
    Error e = outcome->exitError();
    if (said.empty()) return fail(wrap(e, "{}: {}", what));
    return fail(wrap(e, "{}: {} ({})", what, said));
  }
  return {};
}

// The registry of the DeploymentHostKeys in effect.
struct Registry {
  std::mutex Mu;
  bool Active = false;
  std::string File;
  // Addresses whose key was checked (pinned) or whose old entry was removed
  // (learning) in this run, and the fingerprints learned.
  std::map<std::string, std::string> Checked;  // ip → recorded fingerprint, "" while learning
  std::map<std::string, std::string> Learned;
  // Addresses given a learning file in this run.
  std::set<std::string> Learning;
  // Held by every rewrite of the deployment file, and taken before mu when
  // both are held. No ssh writes that file during a run: a key met for the
  // first time goes to the address's own learning file, and the tool moves
  // it over, so a rewrite for one address cannot lose another's new entry.
  std::mutex FileMu;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string activeFile() {
  Registry& r = registry();
  std::lock_guard lock(r.Mu);
  return r.Active ? r.File : std::string();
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

// The file, beside the deployment's, that takes the key ip shows at its first
// contact: "<file>.learning-<ip>", the address in hex when it is not one, so
// no value of the state can name a path elsewhere.
std::string learningFile(const std::string& file, const std::string& ip) {
  std::string name = ip;
  if (!isAddress(ip)) {
    name = "x";
    for (unsigned char c : ip) name += fmt::format("{:02x}", c);
  }
  return file + ".learning-" + name;
}

// Removes a learning file; one that is gone is no error.
void removeLearningFile(const std::string& path) { (void)::unlink(path.c_str()); }

// A new, empty learning file, private to the operator: whatever an earlier,
// interrupted run left under that name is not this server's key.
Status startLearningFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(systemError("remove " + path, errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("create " + path, errno));
  ::close(fd);
  return {};
}

// The numbers (from 1) of the lines of file that are entries for name, as
// `ssh-keygen -F` finds them (hashed ones too).
Result<std::set<size_t>> entryLines(const std::string& file, const std::string& name) {
  std::set<size_t> lines;
  if (!exists(file)) return lines;
  proc::Launch find;
  find.Program = "ssh-keygen";
  find.Args = {"-F", name, "-f", file};
  find.Input = proc::Input::Null;
  find.Output = proc::Output::Separate;
  find.Limit = std::chrono::seconds(30);
  auto found = proc::run(find);
  // Exit status 1: no entry for name.
  if (found && !found->TimedOut && found->ExitCode == 1 && found->TermSignal == 0) return lines;
  UC_TRY(outcomeStatus(found, "ssh-keygen -F"));
  constexpr std::string_view kMark = " found: line ";
  for (const auto& line : splitLines(found->Out)) {
    if (line.empty() || line[0] != '#') continue;
    size_t at = line.find(kMark);
    if (at == std::string::npos) continue;
    size_t n = 0;
    bool digits = false;
    for (size_t i = at + kMark.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      n = n * 10 + static_cast<size_t>(line[i] - '0');
      digits = true;
    }
    if (digits && n > 0) lines.insert(n);
  }
  return lines;
}

// The lines of text, each with its newline.
std::vector<std::string> fileLines(std::string_view text) {
  std::vector<std::string> out = splitLines(text);
  for (auto& line : out) line += '\n';
  return out;
}

// Rewrites the deployment file (the caller holds fileMu) without the entries
// for name, and with added at its end, in one atomic replace. Nothing to
// remove and nothing to add leaves the file as it is.
Status replaceEntries(const std::string& file, const std::string& name,
                      const std::vector<std::string>& added) {
  UC_TRY_ASSIGN(std::set<size_t> old, entryLines(file, name));
  if (old.empty() && added.empty()) return {};
  std::string content;
  if (exists(file)) {
    UC_TRY_ASSIGN(content, readFile(file));
  }
  std::string kept;
  std::vector<std::string> lines = fileLines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (old.count(i + 1) == 0) kept += lines[i];
  }
  for (const auto& line : added) kept += line;
  return writeFileAtomic(file, kept, 0600);
}

// The entries for name in a learning file, each line with its newline.
Result<std::vector<std::string>> entriesIn(const std::string& file, const std::string& name) {
  std::vector<std::string> out;
  UC_TRY_ASSIGN(std::set<size_t> found, entryLines(file, name));
  if (found.empty()) return out;
  UC_TRY_ASSIGN(std::string content, readFile(file));
  std::vector<std::string> lines = fileLines(content);
  for (size_t n : found) {
    if (n <= lines.size()) out.push_back(lines[n - 1]);
  }
  return out;
}

std::vector<std::string> learningOptions(const std::string& file, const std::string& ip) {
  // New keys go to the first file; the second is read too, so a key that
  // is not the one the deployment file holds for the address is refused.
  return {"-o", "UserKnownHostsFile=" + learningFile(file, ip) + " " + file, "-o",
          "StrictHostKeyChecking=accept-new"};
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
  find.Program = "ssh-keygen";
  find.Args = {"-l", "-F", name, "-f", file};
  find.Input = proc::Input::Null;
  find.Output = proc::Output::Separate;
  find.Limit = std::chrono::seconds(30);
  auto found = proc::run(find);
  if (!found) return failWrap(found.error(), "read host key of {}: {}", name);
  // Exit status 1: no entry for name.
  if (found->success() || found->ExitCode == 1) {
    for (const auto& line : splitLines(found->Out)) {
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
  std::lock_guard lock(r.Mu);
  if (r.Active) return;
  r.Active = true;
  owner_ = true;
  r.File = std::move(file);
  r.Checked.clear();
  r.Learned.clear();
}

DeploymentHostKeys::~DeploymentHostKeys() {
  if (!owner_) return;
  Registry& r = registry();
  std::lock_guard files(r.FileMu);
  std::lock_guard lock(r.Mu);
  // A key learned but never noted (a contact that did not report back) is
  // not kept: the next run learns it again.
  for (const auto& ip : r.Learning) removeLearningFile(learningFile(r.File, ip));
  r.Active = false;
  r.Checked.clear();
  r.Learned.clear();
  r.Learning.clear();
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
  std::unique_lock lock(r.Mu);
  if (!r.Active) return {{"-o", "StrictHostKeyChecking=accept-new"}, {}};
  const std::string file = r.File;
  std::string recorded = recordedFor(ip);
  if (recorded.empty()) {
    auto learned = r.Learned.find(ip);
    if (learned != r.Learned.end()) recorded = learned->second;
  }
  const std::vector<std::string> strict = {"-o", "UserKnownHostsFile=" + file, "-o",
                                           "StrictHostKeyChecking=yes"};
  auto seen = r.Checked.find(ip);
  if (seen != r.Checked.end() && seen->second == recorded) {
    if (recorded.empty()) return {learningOptions(file, ip), {}};
    return {strict, {}};
  }
  lock.unlock();
  if (!recorded.empty()) {
    // The key the file holds must be the one state.json records.
    auto inFile = fingerprintIn(file, ip);
    if (!inFile) return {{}, fail(inFile.error())};
    if (*inFile != recorded) return {{}, fail(hostKeyRefused(ip))};
    lock.lock();
    r.Checked[ip] = recorded;
    return {strict, {}};
  }
  // Nothing recorded: an entry of an earlier server at this address is not
  // this server's. It goes, and the key met now is taken in a learning file
  // of the address's own; once per address, whichever call comes first.
  std::lock_guard files(r.FileMu);
  lock.lock();
  if (auto again = r.Checked.find(ip); again != r.Checked.end()) {
    if (again->second.empty()) return {learningOptions(file, ip), {}};
    return {strict, {}};
  }
  lock.unlock();
  if (auto st = replaceEntries(file, ip, {}); !st) return {{}, fail(st.error())};
  if (auto st = startLearningFile(learningFile(file, ip)); !st) return {{}, fail(st.error())};
  lock.lock();
  r.Learning.insert(ip);
  r.Checked[ip] = "";
  return {learningOptions(file, ip), {}};
}

void noteHostKeyContact(const std::string& ip) {
  Registry& r = registry();
  std::string file;
  {
    std::lock_guard lock(r.Mu);
    if (!r.Active || r.Learned.count(ip) != 0) return;
    auto seen = r.Checked.find(ip);
    if (seen == r.Checked.end() || !seen->second.empty()) return;
    file = r.File;
  }
  // The learned entry moves into the deployment file, in place of any the
  // address still has there, under the one lock of that file's rewrites.
  std::lock_guard files(r.FileMu);
  {
    std::lock_guard lock(r.Mu);
    if (!r.Active || r.File != file || r.Learned.count(ip) != 0) return;
  }
  const std::string learning = learningFile(file, ip);
  auto fp = fingerprintIn(learning, ip);
  if (!fp || fp->empty()) return;
  auto entries = entriesIn(learning, ip);
  if (!entries || entries->empty()) return;
  if (!replaceEntries(file, ip, *entries)) return;
  removeLearningFile(learning);
  std::lock_guard lock(r.Mu);
  r.Learned[ip] = *fp;
  r.Checked[ip] = *fp;
}

std::map<std::string, std::string> learnedHostKeys() {
  Registry& r = registry();
  std::lock_guard lock(r.Mu);
  return r.Learned;
}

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
  if (!isAddress(ip)) return failure(Error("not an IP address", ErrorKind::Invalid));

  proc::Launch ask;
  ask.Program = "ssh";
  ask.Args = {"-G", "root@" + ip};
  ask.Input = proc::Input::Null;
  ask.Output = proc::Output::Separate;
  ask.Limit = std::chrono::seconds(30);
  auto config = proc::run(ask);
  if (auto st = outcomeStatus(config, "ssh -G"); !st) return failure(st.error());
  KnownHostsEntry entry = parseKnownHostsEntry(config->Out, ip);

  // The deployment's own file is rewritten only under its lock.
  const std::string own = activeFile();
  if (!own.empty()) {
    Registry& r = registry();
    std::lock_guard files(r.FileMu);
    if (auto st = replaceEntries(own, entry.Name, {}); !st) return failure(st.error());
  }
  for (const auto& file : entry.Files) {
    if (file == own || !exists(file)) continue;
    proc::Launch remove;
    remove.Program = "ssh-keygen";
    remove.Args = {"-R", entry.Name, "-f", file};
    remove.Input = proc::Input::Null;
    remove.Output = proc::Output::Separate;
    remove.Limit = std::chrono::seconds(30);
    auto removed = proc::run(remove);
    if (auto st = outcomeStatus(removed, "ssh-keygen -R"); !st) return failure(st.error());
  }
  return {};
}

}  // namespace upcloud
