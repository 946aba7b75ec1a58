/*
 * Looks for what would stop a run before it creates or changes anything: no lock, an unwritable
 * state directory, missing programs or sources, a refused login, an unknown zone or plan. The
 * build checks gather everything missing into one error, so the operator can mend it in one go.
 * The zone list fetched to test the login is also kept for later use and can be given to the zone
 * check. Zone and plan names share one lookup, which ends in a guess at the intended name.
 */
#include "commands/preflight.h"

#include "cloud/picker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "commands/common.h"
#include "core/fsutil.h"
#include "core/interrupt.h"
#include "core/lock.h"
#include "core/state.h"
#include "core/strings.h"

namespace upcloud {

// The lock moves into the run record, so it is held as long as the record keeps it. The signal
// handlers come second: a run that fails to get the lock returns without having installed them.
Status takeRunLock(RunContext& run) {
  UC_TRY_ASSIGN(RunLock lock, acquireRunLock(statePath()));
  run.Lock.emplace(std::move(lock));
  installInterruptHandlers();
  return {};
}

namespace preflight {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// stat follows symbolic links, so a link to a regular file counts. A failed stat, whatever its
// cause, reads as "not a file".
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Looks at the directory's own entries only, not below them. A directory that cannot be opened
// counts as having no Go files. The loop breaks instead of returning, so the handle is closed on
// both outcomes.
bool hasGoFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 3 && name.ends_with(".go") && isRegularFile(joinPath(dir, name))) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The match is exact, case included. "FI-HEL2" is therefore refused, but nearMiss ignores case and
// suggests "fi-hel2".
Status checkListed(const char* flag, const char* what, const std::string& value,
                   const std::vector<std::string>& known) {
  if (std::find(known.begin(), known.end(), value) != known.end()) return {};
  std::string text = fmt::format("--{} \"{}\" is not an UpCloud {}", flag, value, what);
  if (auto near = nearMiss(value, known)) {
    text += fmt::format("; did you mean \"{}\"?", *near);
  } else {
    text += fmt::format("; leave out --{} to choose one from the list", flag);
  }
  return fail(text, ErrorKind::Invalid);
}

}  // namespace

std::vector<const ServiceRow*> servicesToBuild(const std::vector<Host>& hosts,
                                               const InfraState& state, Scanner withScanner,
                                               Labeler withLabeler) {
  std::vector<const ServiceRow*> requested = requestedCompanions(withScanner, withLabeler);
  std::vector<const ServiceRow*> out;
  for (Host host : hosts) {
    out.push_back(&mainServiceOn(host));
    for (const ServiceRow* row : kServiceCatalogue) {
      // The main service was added just above; without this test it would be listed twice.
      if (row->isMain() || row->On != host) continue;
      // Compares addresses, not contents: requestedCompanions has to return pointers to the
      // catalogue's own rows for a match.
      bool asked = std::find(requested.begin(), requested.end(), row) != requested.end();
      if (asked || row->enabledIn(state)) out.push_back(row);
    }
  }
  return out;
}

Status checkStateDirectory(const std::string& dir) {
  std::string tmpl = joinPath(dir, ".upcloud-probe.XXXXXX");
  // mkostemp writes the chosen name over the X's, so it needs a writable buffer ending in a null
  // byte. The same buffer then names the file to unlink.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return fail(wrap(systemError("create a file in " + dir, errno),
                     "state directory {} is not writable: {}", dir));
  }
  // An empty file needs no free block: the probe writes what a save of the
  // state (and its neighbours) needs, and makes the file system take it.
  const std::string block(kStateProbeBytes, '\n');
  Status wrote = writeAll(fd, block);
  // Synced only after a complete write, so the first failure is the one reported. The errno text
  // is taken here, before close and unlink can overwrite it.
  if (wrote && ::fsync(fd) != 0) wrote = fail(Error(std::strerror(errno)));
  ::close(fd);
  ::unlink(name.data());
  // Judged only after the close and unlink, so the probe file is removed on failure too.
  if (!wrote) {
    return fail(Error(fmt::format("state directory {} has no room: write {} bytes: {}", dir,
                                  kStateProbeBytes, wrote.error().message())));
  }
  return {};
}

std::vector<std::string> missingPrograms(const std::vector<std::string>& names,
                                         const std::string& pathValue) {
  std::vector<std::string> missing;
  for (const auto& program : names) {
    bool found = false;
    size_t start = 0;
    // The "<=" lets a trailing empty entry be seen. For "/bin:" (size 5) the second pass starts at
    // 5, finds an empty entry and sets start to 6, which ends the loop. An empty PATH likewise
    // gets one pass, over the working directory.
    while (!found && start <= pathValue.size()) {
      size_t colon = pathValue.find(':', start);
      if (colon == std::string::npos) colon = pathValue.size();
      // An empty entry is the working directory, as for the shell.
      std::string dir = pathValue.substr(start, colon - start);
      std::string candidate = joinPath(dir.empty() ? "." : dir, program);
      // Directories usually carry the execute bit as well, so access alone would accept a
      // directory named "go".
      found = isRegularFile(candidate) && ::access(candidate.c_str(), X_OK) == 0;
      start = colon + 1;
    }
    if (!found) missing.push_back(program);
  }
  return missing;
}

Status checkBuildPrograms(const std::string& pathValue) {
  auto missing = missingPrograms({"go", "ssh", "scp"}, pathValue);
  if (missing.empty()) return {};
  return fail(fmt::format("not found on PATH: {} (the build needs the Go toolchain's go; the "
                          "servers are reached with OpenSSH's ssh and scp)",
                          joined(missing)),
              ErrorKind::NotFound);
}

Status checkBuildTree(const std::string& root, const std::vector<const ServiceRow*>& services) {
  std::vector<std::string> missing;
  // Services can share a build directory or package; each missing path is named once, relative to
  // the root.
  auto need = [&](const std::string& item) {
    if (std::find(missing.begin(), missing.end(), item) == missing.end()) missing.push_back(item);
  };
  if (!isRegularFile(joinPath(root, "go.mod"))) need("go.mod");
  for (const ServiceRow* row : services) {
    const std::string dir = row->BuildDir;
    if (!dir.empty() && !isRegularFile(joinPath(joinPath(root, dir), "go.mod"))) {
      need(joinPath(dir, "go.mod"));
    }
    const std::string package = joinPath(dir, row->BuildPackage);
    const std::string path = joinPath(root, package);
    if (!isDirectory(path) || !hasGoFiles(path)) need(package);
  }
  if (missing.empty()) return {};
  return fail(fmt::format("project root {} lacks what the build needs: {} (the services are "
                          "built from the source tree two levels above the tool's own "
                          "directory: check the tool out as deploy/upcloud inside it)",
                          root, joined(missing)),
              ErrorKind::NotFound);
}

Result<std::vector<cloud::Zone>> checkCredentials(const cloud::Context& ctx, cloud::Service& svc) {
  return checkCredentials(svc, svc.getZones(ctx));
}

Result<std::vector<cloud::Zone>> checkCredentials(const cloud::Service& svc,
                                                  Result<std::vector<cloud::Zone>> zones) {
  if (zones) {
    cloud::rememberZones(*zones);
    return zones;
  }
  const Error* api = zones.error().find(ErrorKind::Api);
  // Only 401 and 403 speak about the login. A timeout or a server error goes out wrapped, without
  // blaming the credentials.
  if (api == nullptr || (api->status() != 401 && api->status() != 403)) {
    return failWrap(zones.error(), "check UpCloud credentials: {}");
  }
  const std::string what = svc.credentialsDescription();
  const std::string next = cloud::refusedCredentialsHint(svc.credentialSource());
  // The API's own words: a 401 comes already naming the credentials.
  const Error* reply = api;
  // Walks down through directly nested API errors to the innermost one, whose message is shown.
  // The status still comes from the outermost.
  while (reply->cause() != nullptr && reply->cause()->kind() == ErrorKind::Api) {
    reply = reply->cause();
  }
  const char* verb = api->status() == 401 ? "rejected" : "refused access with";
  Error e(fmt::format("UpCloud {} {}: {}\n\n{}", verb, what, reply->message(), next));
  // Keeps the whole original chain, so callers can still find the API error and its status under
  // the new text.
  e.withCause(zones.error());
  return fail(std::move(e));
}

Status checkZone(const std::string& zone, const std::vector<cloud::Zone>& zones) {
  std::vector<std::string> ids;
  for (const auto& z : zones) ids.push_back(z.ID);
  return checkListed("zone", "zone", zone, ids);
}

Status checkPlan(const std::string& plan, const std::vector<cloud::Plan>& plans) {
  std::vector<std::string> names;
  for (const auto& p : plans) names.push_back(p.Name);
  return checkListed("plan", "plan", plan, names);
}

std::optional<std::string> nearMiss(const std::string& word,
                                    const std::vector<std::string>& candidates) {
  const std::string typed = toLower(word);
  const size_t allowed = typed.size() <= 4 ? 1 : 2;
  std::optional<std::string> best;
  // Starting one above the limit makes "<" accept a distance equal to it, and keeps the first of
  // equals. For "fi-hell2" (limit 2, start 3), "fi-hel1" is taken at distance 2, then "fi-hel2"
  // replaces it at 1.
  size_t bestDistance = allowed + 1;
  for (const auto& c : candidates) {
    size_t d = editDistance(typed, toLower(c));
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace preflight

}  // namespace upcloud
