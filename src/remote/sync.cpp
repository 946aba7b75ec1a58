/*
 * Brings a configuration file or a systemd unit on a running server in line with its rendered
 * text. The configuration syncs differ in where their read comes from, but all end in
 * mergeConfigKeys, which merges, fills in derived values, writes at most once and reports. The
 * preview functions reach their verdicts from a read alone and the line functions put them into
 * words, so decisions and messages must be kept the same on both sides. No state is kept here;
 * everything passes through arguments and results.
 */
#include "remote/sync.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "remote/derived.h"
#include "remote/knownhosts.h"
#include "render/heredoc.h"
#include "yamltree/merge.h"

namespace upcloud {

RemoteRead remoteReadOf(SSHResult result) {
  return remoteReadOf(std::move(result.Output), std::move(result.Status));
}

RemoteRead readRemoteFile(Remote& remote, const std::string& ip, const std::string& path) {
  return remoteReadOf(remote.runSSH(ip, readFileScript(path), Stream::Off));
}

std::pair<SSHResult, SSHResult> runSSHBoth(Remote& remote, const std::string& ip,
                                           const std::string& first, const std::string& second) {
  SSHResult both = remote.runSSH(ip, partsScript({first, second}), Stream::Off);
  auto parts = splitParts(both.Output, 2);
  // Unless both parts are found, the first result holds the whole output and the second none. Both
  // carry the session's status, so a failed session shows in either.
  SSHResult a{stripSSHNotices(both.Output), both.Status};
  SSHResult b{"", both.Status};
  if (parts[0] && parts[1]) {
    a.Output = *parts[0];
    b.Output = *parts[1];
  }
  return {std::move(a), std::move(b)};
}

namespace {

// The part of syncConfigFile after the read.
Status mergeConfigKeys(Remote& remote, ui::Reporter& out, const std::string& name,
                       const std::string& ip, const std::string& configPath,
                       const std::string& templateYAML, const RemoteRead& read,
                       const std::vector<DerivedValue>& derived) {
  if (!read.ok()) {
    // A host key refusal is the one failed read that stops the caller; the others are reported and
    // count as success.
    if (isHostKeyRefusal(read.Status.error())) return fail(read.Status.error());
    out.detail("  config sync: could not reach {} ({})", name, read.Status.error().message());
    return {};
  }
  if (read.missing()) {
    out.detail("  config sync: {} not yet created (cloud-init will handle it)", name);
    return {};
  }

  auto merged = mergeConfigText(templateYAML, read.Text);
  if (!merged) return failWrap(merged.error(), "merge into {} (left unchanged): {}", configPath);
  ConfigMerge merge = std::move(*merged);
  if (merge.Verdict == ConfigMerge::Outcome::Skipped) {
    out.detail("  config sync: {} skipped (unexpected YAML structure)", name);
    return {};
  }
  const bool added = merge.Verdict == ConfigMerge::Outcome::Updated;
  // The fill works on the merged text when keys were added, so a derived key that the template has
  // just brought in empty can be filled in the same write. Without added keys it works on the text
  // as read.
  std::string text = added ? std::move(merge.Text) : read.Text;
  UC_TRY_ASSIGN(DerivedFill fill, fillDerivedValues(text, derived));
  // A file that lacks no key but had an empty scanner.secret filled in still goes on to the write.
  if (!added && fill.Filled.empty()) {
    out.detail("  config sync: {} up to date", name);
    return {};
  }
  if (!fill.Filled.empty()) text = std::move(fill.Text);

  auto script = replaceFileScript(configPath, text);
  if (!script) return failWrap(script.error(), "write merged config: {}");
  SSHResult written = remote.runSSH(ip, *script, Stream::Off);
  if (!written.ok()) return failWrap(written.Status.error(), "write merged config: {}");
  // Reported only after the write succeeded; a failed write gives its error and neither of these
  // lines.
  if (added) out.detail("  config sync: {} updated with new keys", name);
  if (!fill.Filled.empty()) {
    std::string keys;
    // Joins the key paths alone, as in "scanner.secret, storage.secret_key"; the values can be
    // secrets and stay out of the output.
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

// The write replaces the whole file with text built from read, so a read older than the last
// change on the server would undo that change.
Status syncConfigFileFrom(Remote& remote, ui::Reporter& out, const std::string& name,
                          const std::string& ip, const std::string& configPath,
                          const std::string& templateYAML, const RemoteRead& read,
                          const std::vector<DerivedValue>& derived) {
  return mergeConfigKeys(remote, out, name, ip, configPath, templateYAML, read, derived);
}

Result<BinaryCheck> syncConfigKeysCheckingBinaries(
    Remote& remote, ui::Reporter& out, const std::string& name, const std::string& ip,
    const std::string& configPath, const std::string& templateYAML,
    const std::vector<std::string>& binaries, const std::vector<DerivedValue>& derived,
    const std::map<std::string, std::string>& deployed) {
  // The check and the read share one script, so the server is contacted once, and a second time
  // only when there is something to write.
  return syncConfigKeysFromCheck(
      remote, out, name, ip, configPath, templateYAML, derived,
      remote.runSSH(ip, binaryCheckScript(configPath, binaries, deployed), Stream::Off));
}

std::pair<BinaryCheck, RemoteRead> splitBinaryCheck(SSHResult r) {
  return splitBinaryCheck(std::move(r.Output), std::move(r.Status));
}

Result<BinaryCheck> syncConfigKeysFromCheck(Remote& remote, ui::Reporter& out,
                                            const std::string& name, const std::string& ip,
                                            const std::string& configPath,
                                            const std::string& templateYAML,
                                            const std::vector<DerivedValue>& derived, SSHResult r) {
  auto [check, read] = splitBinaryCheck(std::move(r));
  // A server that could not be reached normally passes here without an error, and the check is
  // still returned. An error of the merge or the write ends the call, and the check is lost with
  // it.
  UC_TRY(mergeConfigKeys(remote, out, name, ip, configPath, templateYAML, read, derived));
  return check;
}

// Follows the decisions of mergeConfigKeys without a server. A host key refusal is not singled
// out: it gives Unreachable with its message as the cause, like any other failed read. Merge
// errors come back without the file's path, which is not known here.
Result<ConfigPreview> previewConfigKeys(const std::string& templateYAML, const RemoteRead& read,
                                        const std::vector<DerivedValue>& derived) {
  ConfigPreview p;
  if (!read.ok()) {
    p.Verdict = ConfigPreview::Outcome::Unreachable;
    p.Cause = read.Status.error().message();
    return p;
  }
  if (read.missing()) {
    p.Verdict = ConfigPreview::Outcome::NotCreated;
    return p;
  }
  UC_TRY_ASSIGN(ConfigMerge merge, mergeConfigText(templateYAML, read.Text));
  if (merge.Verdict == ConfigMerge::Outcome::Skipped) {
    p.Verdict = ConfigPreview::Outcome::Skipped;
    return p;
  }
  const bool added = merge.Verdict == ConfigMerge::Outcome::Updated;
  // merge.Text is passed but not moved, as it is still needed below when nothing gets filled.
  UC_TRY_ASSIGN(DerivedFill fill, fillDerivedValues(added ? merge.Text : read.Text, derived));
  p.AddedKeys = std::move(merge.AddedKeys);
  p.FilledKeys = std::move(fill.Filled);
  // The verdict rests on the two key lists, not on added, so Changes comes with at least one named
  // key and configSyncLines has a line to show for it.
  p.Verdict = p.AddedKeys.empty() && p.FilledKeys.empty() ? ConfigPreview::Outcome::UpToDate
                                                          : ConfigPreview::Outcome::Changes;
  if (p.Verdict == ConfigPreview::Outcome::Changes) {
    // The filled text was made from the merged one and so holds the added keys too; it must win
    // when both lists have entries.
    p.Text = !p.FilledKeys.empty() ? std::move(fill.Text) : std::move(merge.Text);
  }
  return p;
}

// The wording repeats that of mergeConfigKeys and must change together with it. Changes can give
// two lines, the added keys before the filled ones; the other outcomes give one.
std::vector<std::string> configSyncLines(const std::string& name, const ConfigPreview& p) {
  using O = ConfigPreview::Outcome;
  switch (p.Verdict) {
    case O::Unreachable:
      return {fmt::format("  config sync: could not reach {} ({})", name, p.Cause)};
    case O::NotCreated:
      return {fmt::format("  config sync: {} not yet created (cloud-init will handle it)", name)};
    case O::Skipped:
      return {fmt::format("  config sync: {} skipped (unexpected YAML structure)", name)};
    case O::UpToDate:
      return {fmt::format("  config sync: {} up to date", name)};
    case O::Changes:
      break;
  }
  std::vector<std::string> lines;
  if (!p.AddedKeys.empty())
    lines.push_back(fmt::format("  config sync: {} updated with new keys", name));
  if (!p.FilledKeys.empty()) {
    std::string keys;
    for (const std::string& k : p.FilledKeys) keys += (keys.empty() ? "" : ", ") + k;
    lines.push_back(fmt::format("  config sync: {}: empty {} filled in", name, keys));
  }
  return lines;
}

// The trimmed unit is what gets compared, and the final line break is added only to the text for
// writing: a rendered "\n[Unit]\n" is compared as "[Unit]" and kept in Text as "[Unit]\n".
UnitPreview previewServiceUnit(const std::string& renderedUnit, const RemoteRead& read) {
  UnitPreview p;
  const std::string unit = trimSpace(renderedUnit);
  if (!read.ok()) {
    p.Verdict = UnitPreview::Outcome::Unreachable;
    p.Cause = read.Status.error().message();
  } else if (read.missing()) {
    p.Verdict = UnitPreview::Outcome::NotFound;
  } else if (read.Text == unit) {
    p.Verdict = UnitPreview::Outcome::UpToDate;
  } else {
    p.Verdict = UnitPreview::Outcome::Replace;
    p.Text = unit + "\n";
  }
  return p;
}

std::string unitSyncLine(const std::string& name, const UnitPreview& p) {
  using O = UnitPreview::Outcome;
  switch (p.Verdict) {
    case O::Unreachable:
      return fmt::format("  service unit sync: could not reach {} ({})", name, p.Cause);
    case O::NotFound:
      return fmt::format("  service unit: {} not found (cloud-init will handle it)", name);
    case O::UpToDate:
      return fmt::format("  service unit: {} up to date", name);
    case O::Replace:
      break;
  }
  return fmt::format("  service unit: {} updated", name);
}

// Takes the same decisions as previewServiceUnit and acts on them. False covers an unreachable
// server, a missing unit and an equal one alike, so it tells a caller only that nothing was
// written; a host key refusal and a failed write are errors.
Result<bool> syncServiceUnit(Remote& remote, ui::Reporter& out, const std::string& name,
                             const std::string& ip, const std::string& serviceName,
                             const std::string& renderedUnit) {
  const std::string unitPath = "/etc/systemd/system/" + serviceName + ".service";
  RemoteRead read = readRemoteFile(remote, ip, unitPath);
  if (!read.ok()) {
    if (isHostKeyRefusal(read.Status.error())) return fail(read.Status.error());
    out.detail("  service unit sync: could not reach {} ({})", name, read.Status.error().message());
    return false;
  }
  const std::string unit = trimSpace(renderedUnit);
  if (read.missing()) {
    out.detail("  service unit: {} not found (cloud-init will handle it)", name);
    return false;
  }
  if (read.Text == unit) {
    out.detail("  service unit: {} up to date", name);
    return false;
  }

  // Written beside it and renamed over it: a cut session leaves the old
  // unit whole.
  auto write = replaceFileScript(unitPath, unit + "\n");
  if (!write) return failWrap(write.error(), "write service unit: {}");
  SSHResult written = remote.runSSH(ip, *write, Stream::Off);
  if (!written.ok()) return failWrap(written.Status.error(), "write service unit: {}");
  out.detail("  service unit: {} updated", name);
  return true;
}

}  // namespace upcloud
