#include "remote/sync.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/strings.h"
#include "render/heredoc.h"
#include "yamltree/merge.h"

namespace upcloud {

namespace {

// Lines go out as they happen, before the next remote step starts.
template <typename... A>
void say(fmt::format_string<A...> f, A&&... args) {
  fmt::print(f, std::forward<A>(args)...);
  std::fflush(stdout);
}

}  // namespace

RemoteRead readRemoteFile(const std::string& ip, const std::string& path) {
  SSHResult r =
      runSSH(ip, fmt::format("cat {} 2>/dev/null || echo '{}'", path, kMissingMarker), Stream::Off);
  RemoteRead read;
  read.text = trimSpace(stripSSHNotices(r.output));
  read.status = std::move(r.status);
  return read;
}

Result<std::string> replaceFileScript(const std::string& path, const std::string& text) {
  UC_TRY(checkHeredocBody(text, kConfigDelimiter));
  // The temporary file lies beside the target, on the same file system, so
  // the rename replaces the file in one step; until then the old file is
  // whole. The trap removes an abandoned temporary file.
  std::string script;
  script += "{\n";
  script += "set -e\n";
  script += fmt::format("tmp=$(mktemp {}.tmp.XXXXXX)\n", path);
  script += "trap 'rm -f -- \"$tmp\"' EXIT\n";
  script += fmt::format("cat > \"$tmp\" << '{}'\n", kConfigDelimiter);
  script += text;
  if (!text.empty() && text.back() != '\n') script += '\n';
  script += fmt::format("{}\n", kConfigDelimiter);
  script += fmt::format("chown --reference={} -- \"$tmp\"\n", path);
  script += fmt::format("chmod --reference={} -- \"$tmp\"\n", path);
  script += "sync -- \"$tmp\"\n";
  script += fmt::format("mv -f -- \"$tmp\" {}\n", path);
  script += "}\n";
  return script;
}

Status syncConfigKeys(const std::string& name, const std::string& ip, const std::string& configPath,
                      const std::string& templateYAML) {
  RemoteRead read = readRemoteFile(ip, configPath);
  if (!read.ok()) {
    say("  config sync: could not reach {} ({})\n", name, read.status.error().message());
    return {};
  }
  if (read.missing()) {
    say("  config sync: {} not yet created (cloud-init will handle it)\n", name);
    return {};
  }

  auto merged = mergeConfigText(templateYAML, read.text);
  if (!merged) return failWrap(merged.error(), "merge into {} (left unchanged): {}", configPath);
  ConfigMerge merge = std::move(*merged);
  switch (merge.Verdict) {
    case ConfigMerge::Outcome::Skipped:
      say("  config sync: {} skipped (unexpected YAML structure)\n", name);
      return {};
    case ConfigMerge::Outcome::UpToDate:
      say("  config sync: {} up to date\n", name);
      return {};
    case ConfigMerge::Outcome::Updated:
      break;
  }

  auto script = replaceFileScript(configPath, merge.Text);
  if (!script) return failWrap(script.error(), "write merged config: {}");
  SSHResult written = runSSH(ip, *script, Stream::Off);
  if (!written.ok()) return failWrap(written.status.error(), "write merged config: {}");
  say("  config sync: {} updated with new keys\n", name);
  return {};
}

Result<bool> syncServiceUnit(const std::string& name, const std::string& ip,
                             const std::string& serviceName, const std::string& renderedUnit) {
  const std::string unitPath = "/etc/systemd/system/" + serviceName + ".service";
  RemoteRead read = readRemoteFile(ip, unitPath);
  if (!read.ok()) {
    say("  service unit sync: could not reach {} ({})\n", name, read.status.error().message());
    return false;
  }
  const std::string unit = trimSpace(renderedUnit);
  if (read.missing()) {
    say("  service unit: {} not found (cloud-init will handle it)\n", name);
    return false;
  }
  if (read.text == unit) {
    say("  service unit: {} up to date\n", name);
    return false;
  }

  if (auto body = checkHeredocBody(unit, kUnitDelimiter); !body) {
    return failWrap(body.error(), "write service unit: {}");
  }
  SSHResult written = runSSH(
      ip, fmt::format("cat > {} << '{}'\n{}\n{}", unitPath, kUnitDelimiter, unit, kUnitDelimiter),
      Stream::Off);
  if (!written.ok()) return failWrap(written.status.error(), "write service unit: {}");
  say("  service unit: {} updated\n", name);
  return true;
}

}  // namespace upcloud
