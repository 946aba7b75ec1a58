#include "remote/upload.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "core/strings.h"
#include "proc/process.h"
#include "remote/knownhosts.h"
#include "remote/ssh.h"
#include "remote/steptrace.h"

namespace upcloud {

namespace {

std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// One scp of sources to the remote destination, its output added to output.
Status copyWith(OpenSSHRemote& remote, ui::Reporter* debug, const std::string& ip,
                std::vector<std::string> sources, const std::string& destination,
                const std::string& what, std::string& output) {
  proc::Launch launch;
  launch.Program = "scp";
  launch.Args = remote.scpArgs(sources.back(), ip, destination);
  sources.pop_back();
  // scpArgs ends with the last source and the destination: the others go
  // before them.
  launch.Args.insert(launch.Args.end() - 2, sources.begin(), sources.end());
  launch.Env = proc::childEnvironment();
  launch.Input = proc::Input::Null;
  launch.Output = proc::Output::Combined;
  // No limit, so the client stays in the tool's process group and an
  // interrupt at the terminal reaches it too.
  launch.OwnProcessGroup = false;
  UC_TRY_ASSIGN(proc::Outcome o, runRemoteStep(debug, launch, ip, what));
  if (!o.Output.empty()) {
    output += o.Output;
    if (output.back() != '\n') output += '\n';
  }
  if (o.TimedOut) return fail(launch.Program + " timed out", ErrorKind::Timeout);
  if (!o.success()) return fail(o.exitError());
  return {};
}

// A private local directory, removed with what is in it.
struct LinkDir {
  std::string Path;
  ~LinkDir() {
    std::error_code ec;
    if (!Path.empty()) std::filesystem::remove_all(Path, ec);
  }
};

}  // namespace

Result<std::vector<UploadedItem>> Remote::uploadToTemp(const std::string& ip,
                                                       const std::vector<UploadItem>& items,
                                                       std::string& output) {
  std::vector<UploadedItem> uploaded;
  for (const UploadItem& item : items) {
    UC_TRY_ASSIGN(FileDigest digest, digestFile(item.Local));
    struct stat st {};
    if (::stat(item.Local.c_str(), &st) != 0) {
      return fail(systemError("stat " + item.Local, errno));
    }
    uploaded.push_back({digest, st.st_mode});
  }
  if (items.empty()) return uploaded;
  UC_TRY(copyToTemp(ip, items, output));
  return uploaded;
}

Status OpenSSHRemote::copyToTemp(const std::string& ip, const std::vector<UploadItem>& items,
                                 std::string& output) {
  UC_TRY(hostKeyUseFor(ip).Allowed);

  std::string what = "upload";
  for (const UploadItem& item : items) what += " " + baseName(item.Local);
  if (items.size() == 1) {
    UC_TRY(copyWith(*this, debug_, ip, {items[0].Local}, uploadTempPath(items[0].Remote), what,
                    output));
    return {};
  }
  const std::string dir = dirOf(items[0].Remote);
  std::set<std::string> names;
  bool together = !dir.empty();
  for (const UploadItem& item : items) {
    together = together && dirOf(item.Remote) == dir &&
               names.insert(baseName(uploadTempPath(item.Remote))).second;
  }
  if (!together) {
    for (const UploadItem& item : items) {
      UC_TRY(copyWith(*this, debug_, ip, {item.Local}, uploadTempPath(item.Remote),
                      "upload " + baseName(item.Local), output));
    }
    return {};
  }
  // scp names each copy after its source: links of the temporary names,
  // to the local files, are the sources.
  LinkDir links;
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/upcloud-up.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(systemError("make upload directory", errno));
  links.Path = tmpl;
  std::vector<std::string> sources;
  for (const UploadItem& item : items) {
    const std::string link = links.Path + "/" + baseName(uploadTempPath(item.Remote));
    const std::string target = std::filesystem::absolute(item.Local).string();
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      return fail(systemError("link " + link, errno));
    }
    sources.push_back(link);
  }
  UC_TRY(copyWith(*this, debug_, ip, sources, dir, what, output));
  return {};
}

}  // namespace upcloud
