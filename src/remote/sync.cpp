#include "remote/sync.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "remote/derived.h"
#include "remote/knownhosts.h"
#include "render/heredoc.h"
#include "yamltree/merge.h"

namespace upcloud {

std::string readFileScript(const std::string& path) {
  return fmt::format("cat {} 2>/dev/null || echo '{}'", shellQuote(path), kMissingMarker);
}

RemoteRead remoteReadOf(SSHResult result) {
  RemoteRead read;
  read.text = trimSpace(stripSSHNotices(result.output));
  read.status = std::move(result.status);
  return read;
}

RemoteRead readRemoteFile(Remote& remote, const std::string& ip, const std::string& path) {
  return remoteReadOf(remote.runSSH(ip, readFileScript(path), Stream::Off));
}

std::pair<SSHResult, SSHResult> runSSHBoth(Remote& remote, const std::string& ip,
                                           const std::string& first, const std::string& second) {
  // The marker stands on a line of its own, also after output without a
  // final line end.
  constexpr std::string_view kSplit = "__UPCLOUD_SECOND_READ__";
  SSHResult both = remote.runSSH(
      ip, fmt::format("{}\nprintf '\\n%s\\n' '{}'\n{}", first, kSplit, second), Stream::Off);
  const std::string output = stripSSHNotices(both.output);
  const std::string line = "\n" + std::string(kSplit) + "\n";
  size_t at = output.find(line);
  SSHResult a{output, both.status};
  SSHResult b{"", both.status};
  if (at != std::string::npos) {
    a.output = output.substr(0, at);
    b.output = output.substr(at + line.size());
  }
  return {std::move(a), std::move(b)};
}

Result<std::string> replaceFileScript(const std::string& path, const std::string& text) {
  // The temporary file lies beside the target, on the same file system, so
  // the rename replaces the file in one step; until then the old file is
  // whole. The trap removes an abandoned temporary file.
  std::string script;
  script += "{\n";
  script += "set -e\n";
  script += fmt::format("tmp=$(mktemp {})\n", shellQuote(path + ".tmp.XXXXXX"));
  script += "trap 'rm -f -- \"$tmp\"' EXIT\n";
  UC_TRY_ASSIGN(std::string write, heredocWriteCommand("\"$tmp\"", kConfigDelimiter, text));
  script += write + "\n";
  script += fmt::format("chown --reference={} -- \"$tmp\"\n", shellQuote(path));
  script += fmt::format("chmod --reference={} -- \"$tmp\"\n", shellQuote(path));
  script += "sync -- \"$tmp\"\n";
  script += fmt::format("mv -f -- \"$tmp\" {}\n", shellQuote(path));
  script += "}\n";
  return script;
}

namespace {

// The part of syncConfigFile after the read.
Status mergeConfigKeys(Remote& remote, ui::Reporter& out, const std::string& name,
                       const std::string& ip, const std::string& configPath,
                       const std::string& templateYAML, const RemoteRead& read,
                       const std::vector<DerivedValue>& derived) {
  if (!read.ok()) {
    if (isHostKeyRefusal(read.status.error())) return fail(read.status.error());
    out.detail("  config sync: could not reach {} ({})", name, read.status.error().message());
    return {};
  }
  if (read.missing()) {
    out.detail("  config sync: {} not yet created (cloud-init will handle it)", name);
    return {};
  }

  auto merged = mergeConfigText(templateYAML, read.text);
  if (!merged) return failWrap(merged.error(), "merge into {} (left unchanged): {}", configPath);
  ConfigMerge merge = std::move(*merged);
  if (merge.Verdict == ConfigMerge::Outcome::Skipped) {
    out.detail("  config sync: {} skipped (unexpected YAML structure)", name);
    return {};
  }
  const bool added = merge.Verdict == ConfigMerge::Outcome::Updated;
  std::string text = added ? std::move(merge.Text) : read.text;
  UC_TRY_ASSIGN(DerivedFill fill, fillDerivedValues(text, derived));
  if (!added && fill.Filled.empty()) {
    out.detail("  config sync: {} up to date", name);
    return {};
  }
  if (!fill.Filled.empty()) text = std::move(fill.Text);

  auto script = replaceFileScript(configPath, text);
  if (!script) return failWrap(script.error(), "write merged config: {}");
  SSHResult written = remote.runSSH(ip, *script, Stream::Off);
  if (!written.ok()) return failWrap(written.status.error(), "write merged config: {}");
  if (added) out.detail("  config sync: {} updated with new keys", name);
  if (!fill.Filled.empty()) {
    std::string keys;
    for (const std::string& k : fill.Filled) keys += (keys.empty() ? "" : ", ") + k;
    out.detail("  config sync: {}: empty {} filled in", name, keys);
  }
  return {};
}

}  // namespace

Status syncConfigKeys(Remote& remote, ui::Reporter& out, const std::string& name,
                      const std::string& ip, const std::string& configPath,
                      const std::string& templateYAML) {
  return syncConfigFile(remote, out, name, ip, configPath, templateYAML, {});
}

Status syncConfigFile(Remote& remote, ui::Reporter& out, const std::string& name,
                      const std::string& ip, const std::string& configPath,
                      const std::string& templateYAML, const std::vector<DerivedValue>& derived) {
  return mergeConfigKeys(remote, out, name, ip, configPath, templateYAML,
                         readRemoteFile(remote, ip, configPath), derived);
}

Result<BinaryCheck> syncConfigKeysCheckingBinaries(
    Remote& remote, ui::Reporter& out, const std::string& name, const std::string& ip,
    const std::string& configPath, const std::string& templateYAML,
    const std::vector<std::string>& binaries, const std::vector<DerivedValue>& derived,
    const std::map<std::string, std::string>& deployed) {
  return syncConfigKeysFromCheck(
      remote, out, name, ip, configPath, templateYAML, derived,
      remote.runSSH(ip, binaryCheckScript(configPath, binaries, deployed), Stream::Off));
}

std::string binaryCheckScript(const std::string& configPath,
                              const std::vector<std::string>& binaries,
                              const std::map<std::string, std::string>& deployed) {
  std::string script;
  for (const auto& b : binaries) {
    auto recorded = deployed.find(b);
    if (recorded == deployed.end()) {
      script += fmt::format("test -x {0} || echo '{1} {0}'\n", b, kNoBinaryMarker);
      continue;
    }
    // A binary that is not the one last installed (cut short, replaced by
    // hand) counts as missing, so the run installs it again.
    script += fmt::format(
        "if [ ! -x {0} ] || [ \"$(sha256sum < {0} 2>/dev/null | cut -c1-64)\" != {2} ]; then "
        "echo '{1} {0}'; fi\n",
        b, kNoBinaryMarker, shellQuote(recorded->second));
  }
  script += fmt::format("echo '{}'\n", kBinariesCheckedMarker);
  script += fmt::format("cat {} 2>/dev/null || echo '{}'", configPath, kMissingMarker);
  return script;
}

std::pair<BinaryCheck, RemoteRead> splitBinaryCheck(SSHResult r) {
  const std::string output = stripSSHNotices(r.output);

  BinaryCheck check;
  RemoteRead read;
  read.status = std::move(r.status);
  const std::string end = std::string(kBinariesCheckedMarker) + "\n";
  size_t at = output.rfind(end, 0) == 0 ? 0 : output.find("\n" + end);
  if (read.ok() && at != std::string::npos) {
    size_t split = at == 0 ? 0 : at + 1;
    check.Known = true;
    const std::string marker = std::string(kNoBinaryMarker) + " ";
    size_t pos = 0;
    while (pos < split) {
      size_t eol = output.find('\n', pos);
      std::string line = output.substr(pos, eol - pos);
      if (line.rfind(marker, 0) == 0) check.Missing.push_back(line.substr(marker.size()));
      pos = eol + 1;
    }
    read.text = trimSpace(output.substr(split + end.size()));
  } else {
    read.text = trimSpace(output);
  }
  return {std::move(check), std::move(read)};
}

Result<BinaryCheck> syncConfigKeysFromCheck(Remote& remote, ui::Reporter& out,
                                            const std::string& name, const std::string& ip,
                                            const std::string& configPath,
                                            const std::string& templateYAML,
                                            const std::vector<DerivedValue>& derived, SSHResult r) {
  auto [check, read] = splitBinaryCheck(std::move(r));
  UC_TRY(mergeConfigKeys(remote, out, name, ip, configPath, templateYAML, read, derived));
  return check;
}

Result<ConfigPreview> previewConfigKeys(const std::string& templateYAML, const RemoteRead& read,
                                        const std::vector<DerivedValue>& derived) {
  ConfigPreview p;
  if (!read.ok()) {
    p.Verdict = ConfigPreview::Outcome::Unreachable;
    p.Cause = read.status.error().message();
    return p;
  }
  if (read.missing()) {
    p.Verdict = ConfigPreview::Outcome::NotCreated;
    return p;
  }
  UC_TRY_ASSIGN(ConfigMerge merge, mergeConfigText(templateYAML, read.text));
  if (merge.Verdict == ConfigMerge::Outcome::Skipped) {
    p.Verdict = ConfigPreview::Outcome::Skipped;
    return p;
  }
  const bool added = merge.Verdict == ConfigMerge::Outcome::Updated;
  UC_TRY_ASSIGN(DerivedFill fill, fillDerivedValues(added ? merge.Text : read.text, derived));
  p.AddedKeys = std::move(merge.AddedKeys);
  p.FilledKeys = std::move(fill.Filled);
  p.Verdict = p.AddedKeys.empty() && p.FilledKeys.empty() ? ConfigPreview::Outcome::UpToDate
                                                          : ConfigPreview::Outcome::Changes;
  return p;
}

Result<bool> syncServiceUnit(Remote& remote, ui::Reporter& out, const std::string& name,
                             const std::string& ip, const std::string& serviceName,
                             const std::string& renderedUnit) {
  const std::string unitPath = "/etc/systemd/system/" + serviceName + ".service";
  RemoteRead read = readRemoteFile(remote, ip, unitPath);
  if (!read.ok()) {
    if (isHostKeyRefusal(read.status.error())) return fail(read.status.error());
    out.detail("  service unit sync: could not reach {} ({})", name, read.status.error().message());
    return false;
  }
  const std::string unit = trimSpace(renderedUnit);
  if (read.missing()) {
    out.detail("  service unit: {} not found (cloud-init will handle it)", name);
    return false;
  }
  if (read.text == unit) {
    out.detail("  service unit: {} up to date", name);
    return false;
  }

  // Written beside it and renamed over it: a cut session leaves the old
  // unit whole.
  auto write = replaceFileScript(unitPath, unit + "\n");
  if (!write) return failWrap(write.error(), "write service unit: {}");
  SSHResult written = remote.runSSH(ip, *write, Stream::Off);
  if (!written.ok()) return failWrap(written.status.error(), "write service unit: {}");
  out.detail("  service unit: {} updated", name);
  return true;
}

}  // namespace upcloud
