#include "remote/scripts.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "remote/ssh.h"
#include "render/heredoc.h"

namespace upcloud {

namespace {

constexpr std::string_view kPartMarker = "__UPCLOUD_PART__";
constexpr std::string_view kStepMarker = "__UPCLOUD_STEP__";
constexpr std::string_view kDoneMarker = "__UPCLOUD_DONE__";
constexpr std::string_view kNoPrevious = "NO_PREVIOUS";

std::string q(const std::string& word) { return shellQuote(word); }

std::string unitPathOf(const ServiceRow& row, const Naming& n) {
  return "/etc/systemd/system/" + row.serviceName(n) + ".service";
}

}  // namespace

// --- Marker lines ------------------------------------------------------------

bool hasMarkerLine(const std::string& output, const std::string& marker) {
  for (const auto& line : splitLines(output)) {
    if (trimSpace(line) == marker) return true;
  }
  return false;
}

std::string withoutMarkerLines(const std::string& output) {
  auto isMarker = [](const std::string& line) {
    if (line == kNoPrevious) return true;
    if (line.starts_with(kStepMarker) || line.starts_with(kDoneMarker)) return true;
    for (const ServiceRow* row : kServiceCatalogue) {
      if (row->HealthMarker == nullptr) continue;
      const std::string marker = row->HealthMarker;
      if (line == marker + "_OK" || line == marker + "_FAIL") return true;
    }
    return false;
  };
  std::string kept;
  for (const auto& line : splitLines(output)) {
    if (isMarker(trimSpace(line))) continue;
    kept += line + "\n";
  }
  return kept;
}

// --- Reading a file ----------------------------------------------------------

std::string readFileScript(const std::string& path) {
  return fmt::format("cat {} 2>/dev/null || echo '{}'", q(path), kMissingMarker);
}

RemoteRead remoteReadOf(std::string output, Status status) {
  RemoteRead read;
  read.Text = trimSpace(stripSSHNotices(output));
  read.Status = std::move(status);
  return read;
}

// --- Several reads in one session ---------------------------------------------

std::string partsScript(const std::vector<std::string>& parts) {
  std::string script;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The marker stands on a line of its own, also after output without a
    // final line end.
    script += fmt::format("printf '\\n%s\\n' '{} {}'\n", kPartMarker, i);
    script += parts[i];
    if (!script.empty() && script.back() != '\n') script += '\n';
  }
  return script;
}

std::vector<std::optional<std::string>> splitParts(const std::string& output, size_t count) {
  const std::string text = stripSSHNotices(output);
  std::vector<std::optional<std::string>> parts(count);
  std::vector<size_t> begins(count, std::string::npos);
  std::vector<size_t> markers(count, std::string::npos);
  size_t from = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string line = fmt::format("\n{} {}\n", kPartMarker, i);
    size_t at = text.find(line, from);
    if (at == std::string::npos) break;
    // A marker line twice (a file that holds one): no part can be told
    // apart for sure.
    if (text.find(line, at + 1) != std::string::npos) return parts;
    markers[i] = at;
    begins[i] = at + line.size();
    from = begins[i];
  }
  for (size_t i = 0; i < count; ++i) {
    if (begins[i] == std::string::npos) break;
    size_t end =
        i + 1 < count && markers[i + 1] != std::string::npos ? markers[i + 1] : text.size();
    parts[i] = text.substr(begins[i], end - begins[i]);
  }
  return parts;
}

// --- The binaries a server has -------------------------------------------------

std::string binaryCheckScript(const std::string& configPath,
                              const std::vector<std::string>& binaries,
                              const std::map<std::string, std::string>& deployed) {
  std::string script;
  for (const auto& b : binaries) {
    auto recorded = deployed.find(b);
    if (recorded == deployed.end()) {
      script +=
          fmt::format("test -x {0} || echo {1}\n", q(b), q(std::string(kNoBinaryMarker) + " " + b));
      continue;
    }
    // A binary that is not the one last installed (cut short, replaced by
    // hand) counts as missing, so the run installs it again.
    script += fmt::format(
        "if [ ! -x {0} ] || [ \"$(sha256sum < {0} 2>/dev/null | cut -c1-64)\" != {2} ]; then "
        "echo {1}; fi\n",
        q(b), q(std::string(kNoBinaryMarker) + " " + b), q(recorded->second));
  }
  script += fmt::format("echo '{}'\n", kBinariesCheckedMarker);
  script += readFileScript(configPath);
  return script;
}

std::pair<BinaryCheck, RemoteRead> splitBinaryCheck(std::string rawOutput, Status status) {
  const std::string output = stripSSHNotices(rawOutput);

  BinaryCheck check;
  RemoteRead read;
  read.Status = std::move(status);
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
    read.Text = trimSpace(output.substr(split + end.size()));
  } else {
    read.Text = trimSpace(output);
  }
  return {std::move(check), std::move(read)};
}

// --- Replacing a file --------------------------------------------------------

Result<std::string> replaceFileScript(const std::string& path, const std::string& text) {
  // The temporary file lies beside the target, on the same file system, so
  // the rename replaces the file in one step; until then the old file is
  // whole. The trap removes an abandoned temporary file.
  std::string script;
  script += "{\n";
  script += "set -e\n";
  script += fmt::format("tmp=$(mktemp {})\n", q(path + ".tmp.XXXXXX"));
  script += "trap 'rm -f -- \"$tmp\"' EXIT\n";
  UC_TRY_ASSIGN(std::string write, heredocWriteCommand("\"$tmp\"", kConfigDelimiter, text));
  script += write + "\n";
  script += fmt::format("chown --reference={} -- \"$tmp\"\n", q(path));
  script += fmt::format("chmod --reference={} -- \"$tmp\"\n", q(path));
  script += "sync -- \"$tmp\"\n";
  script += fmt::format("mv -f -- \"$tmp\" {}\n", q(path));
  script += "}\n";
  return script;
}

// --- A companion on a server -------------------------------------------------

std::string companionProbeScript(const ServiceRow& row, const Naming& n) {
  return fmt::format(
      "test -f {} && echo unit:yes || echo unit:no\n"
      "test -x {} && echo binary:yes || echo binary:no\n",
      q(unitPathOf(row, n)), q(row.binaryPath(n)));
}

CompanionPresence parseCompanionProbe(const std::string& output, bool reached) {
  CompanionPresence p;
  if (!reached) return p;
  p.Reached = true;
  for (const std::string& line : splitLines(stripSSHNotices(output))) {
    const std::string word = trimSpace(line);
    if (word == "unit:yes") p.Unit = true;
    if (word == "binary:yes") p.Binary = true;
  }
  return p;
}

// --- A service's state and health ---------------------------------------------

std::string serviceProbeScript(const std::string& serviceName, const std::string& healthURL) {
  std::string script =
      fmt::format("systemctl is-active {} 2>/dev/null || echo 'inactive'", q(serviceName));
  // A service without a health URL (the labeler) is asked for its state alone.
  if (healthURL.empty()) return script;
  return script +
         fmt::format("; curl -sf {} > /dev/null 2>&1 && echo 'health:ok' || echo 'health:fail'",
                     q(healthURL));
}

ServiceProbe parseServiceProbe(const std::string& output) {
  // For a unit that is not active, is-active prints its state (inactive,
  // failed) and the probe then prints "inactive" as well: the first of the
  // two words counts.
  ServiceProbe p;
  for (const auto& line : splitLines(stripSSHNotices(output))) {
    std::string piece = trimSpace(line);
    if (piece == "active" || piece == "inactive") {
      if (p.Service.empty()) p.Service = piece;
    } else if (piece.rfind("health:", 0) == 0) {
      p.Health.push_back(piece.substr(7));
    }
  }
  return p;
}

// --- Restarts and health checks ------------------------------------------------

std::string healthCheckLines(const ServiceRow& row) {
  // The first look comes 2 s after the restart, as ever; a service that is
  // slower to listen (a loaded machine) gets four more looks a second apart
  // before it counts as failed, since a failed check rolls it back.
  return fmt::format(
      "\nsleep 2\n"
      "for look in 1 2 3 4 5; do\n"
      "    if curl -sf {0} > /dev/null; then echo \"{1}_OK\"; break; fi\n"
      "    if [ \"$look\" = 5 ]; then echo \"{1}_FAIL\"; else sleep 1; fi\n"
      "done\n",
      q(row.healthURL()), row.HealthMarker);
}

std::string healthVerdict(const std::string& output, const ServiceRow& row) {
  if (row.HealthMarker == nullptr) return "";
  const std::string marker = row.HealthMarker;
  if (hasMarkerLine(output, marker + "_OK")) return "ok";
  if (hasMarkerLine(output, marker + "_FAIL")) return "fail";
  return "";
}

std::string healthReport(const std::string& ip, const HealthCheck& main,
                         const std::vector<HealthCheck>& companions, const std::string& output) {
  // A companion's markers contain the main ones, so only whole lines count.
  auto marked = [&](const std::string& marker) { return hasMarkerLine(output, marker); };
  auto failed = [&](const HealthCheck& c) {
    return fmt::format("  {}: updated but health check failed!\n", c.Name) +
           fmt::format("  Check: ssh root@{} journalctl -u {} -n 50\n", ip, c.ServiceName);
  };
  std::string out;
  if (marked(main.Marker + "_OK")) {
    out += fmt::format("  {}: updated and healthy\n", main.Name);
  } else if (marked(main.Marker + "_FAIL")) {
    out += failed(main);
  } else {
    out += fmt::format("  {}: updated (health check inconclusive)\n", main.Name);
  }
  for (const HealthCheck& c : companions) {
    if (marked(c.Marker + "_OK")) {
      out += fmt::format("  {}: updated and healthy\n", c.Name);
    } else if (marked(c.Marker + "_FAIL")) {
      out += failed(c);
    }
  }
  return out;
}

std::string restartScript(const Naming& n, const ServiceRow& main,
                          const std::vector<const ServiceRow*>& companions, bool reload) {
  std::string script = fmt::format("set -euo pipefail\n{}\nsystemctl restart {}",
                                   reload ? "systemctl daemon-reload" : "", q(main.serviceName(n)));
  for (const ServiceRow* c : companions) script += "\nsystemctl restart " + q(c->serviceName(n));
  script += healthCheckLines(main);
  for (const ServiceRow* c : companions) {
    if (c->HealthPath != nullptr) script += healthCheckLines(*c);
  }
  return script;
}

std::string startCompanionsScript(const Naming& n,
                                  const std::vector<const ServiceRow*>& companions) {
  std::string script = "set -euo pipefail";
  for (const ServiceRow* c : companions) script += "\nsystemctl restart " + q(c->serviceName(n));
  bool checked = false;
  for (const ServiceRow* c : companions) {
    if (c->HealthPath == nullptr) continue;
    script += healthCheckLines(*c);
    checked = true;
  }
  if (!checked) script += "\n";
  return script;
}

// --- Keeping the previous binary, and going back to it ---------------------------

std::string keepPreviousScript(const ServiceRow& row, const Naming& n,
                               const std::string& installed) {
  // Copied beside it and renamed, so that .previous is always a whole file;
  // the binary itself is not touched (it may be running). A binary that is
  // not the one last installed (its digest recorded) is no binary to go
  // back to: .previous stays as it is.
  const std::string bin = row.binaryPath(n);
  std::string check;
  if (!installed.empty()) {
    check = fmt::format(
        "    if [ \"$(sha256sum < {0} | cut -c1-64)\" != {1} ]; then echo '{2}'; exit 0; fi\n",
        q(bin), q(installed), kPreviousUncheckedMarker);
  }
  return fmt::format(
      "set -euo pipefail\n"
      "if [ -f {0} ]; then\n"
      "{1}"
      "    cp -p {0} {2}\n"
      "    mv -f {2} {3}\n"
      "fi\n",
      q(bin), check, q(bin + ".previous.tmp"), q(bin + ".previous"));
}

bool previousUnchecked(const std::string& output) {
  return hasMarkerLine(stripSSHNotices(output), std::string(kPreviousUncheckedMarker));
}

std::string rollbackScript(const ServiceRow& row, const Naming& n) {
  // The failed binary may be running: the previous one is copied beside it
  // and renamed over it, never written into it. .previous stays.
  const std::string bin = row.binaryPath(n);
  std::string script = fmt::format(
      "set -euo pipefail\n"
      "if [ ! -f {1} ]; then echo {3}; exit 0; fi\n"
      "cp -p {1} {2}\n"
      "mv -f {2} {0}\n"
      "systemctl restart {4}",
      q(bin), q(bin + ".previous"), q(bin + ".rollback.tmp"), kNoPrevious, q(row.serviceName(n)));
  if (row.HealthPath != nullptr) {
    script += healthCheckLines(row);
  } else {
    script += "\n";
  }
  return script;
}

RollbackOutcome rollbackOutcome(const ServiceRow& row, const std::string& output, bool ran) {
  const std::string text = stripSSHNotices(output);
  if (ran && hasMarkerLine(text, std::string(kNoPrevious))) return RollbackOutcome::NoPrevious;
  const bool healthy = ran && (row.HealthPath == nullptr || healthVerdict(text, row) == "ok");
  return healthy ? RollbackOutcome::Healthy : RollbackOutcome::Failed;
}

// --- One update of a server in two scripts -----------------------------------

namespace {

constexpr std::string_view kBinaryDigest = "__BINARY__";

std::string binaryStateScript(const std::string& bin) {
  return fmt::format(
      "if [ -f {0} ]; then printf '{1} %s\\n' \"$(sha256sum < {0} | cut -c1-64)\"; "
      "else echo '{2}'; fi\n",
      q(bin), kBinaryDigest, kNoBinaryMarker);
}

}  // namespace

std::string serviceReadScript(const Naming& n, const std::vector<const ServiceRow*>& services) {
  std::vector<std::string> parts;
  for (const ServiceRow* row : services) {
    parts.push_back(readFileScript(row->configPath(n)));
    parts.push_back(readFileScript(unitPathOf(*row, n)));
    parts.push_back(binaryStateScript(row->binaryPath(n)));
  }
  return partsScript(parts);
}

std::vector<ServiceRead> parseServiceRead(const std::string& output, const Status& status,
                                          size_t services) {
  auto parts = splitParts(output, services * 3);
  std::vector<ServiceRead> reads(services);
  const Status cut = fail("the read was cut short");
  auto readOf = [&](const std::optional<std::string>& part) {
    if (!status) return remoteReadOf(output, status);
    if (!part) return remoteReadOf("", cut);
    return remoteReadOf(*part, {});
  };
  for (size_t i = 0; i < services; ++i) {
    ServiceRead& r = reads[i];
    r.Config = readOf(parts[i * 3]);
    r.Unit = readOf(parts[i * 3 + 1]);
    const auto& binary = parts[i * 3 + 2];
    if (status && binary) {
      const std::string line = trimSpace(*binary);
      const std::string prefix = std::string(kBinaryDigest) + " ";
      if (line.starts_with(prefix)) {
        r.BinaryThere = true;
        r.BinarySha256 = line.substr(prefix.size());
      }
    }
  }
  return reads;
}

const char* deployStepWord(DeployStep::Kind k) {
  // In the order of the kinds.
  static constexpr const char* kWords[] = {"setup",   "config", "unit",   "keep",
                                           "install", "dirs",   "restart"};
  return kWords[static_cast<size_t>(k)];
}

namespace {

std::string stepName(const DeployStep& s) {
  return fmt::format("{} {}", deployStepWord(s.What), s.Row != nullptr ? s.Row->Name : "-");
}

}  // namespace

std::string deployScript(const std::vector<DeployStep>& steps) {
  std::string script = "set -euo pipefail\n";
  for (const DeployStep& s : steps) {
    const std::string name = stepName(s);
    script += fmt::format("printf '\\n%s\\n' '{} {}'\n", kStepMarker, name);
    script += "(\n";
    script += s.Script;
    if (!s.Script.empty() && s.Script.back() != '\n') script += '\n';
    script += ")\n";
    script += fmt::format("printf '\\n%s\\n' '{} {}'\n", kDoneMarker, name);
  }
  return script;
}

std::vector<DeployStepRun> parseDeployScript(const std::string& output,
                                             const std::vector<DeployStep>& steps) {
  const std::string text = stripSSHNotices(output);
  std::vector<DeployStepRun> runs(steps.size());
  size_t from = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string name = stepName(steps[i]);
    const std::string begin = fmt::format("\n{} {}\n", kStepMarker, name);
    const std::string done = fmt::format("\n{} {}\n", kDoneMarker, name);
    size_t at = text.find(begin, from);
    if (at == std::string::npos) break;
    runs[i].Began = true;
    const size_t body = at + begin.size();
    size_t end = text.find(done, body);
    if (end == std::string::npos) {
      // The step that failed: the rest is its own output.
      runs[i].Output = text.substr(body);
      break;
    }
    runs[i].Done = true;
    runs[i].Output = text.substr(body, end - body);
    from = end + done.size();
  }
  return runs;
}

std::optional<Error> uploadMismatchOf(const std::string& output, const std::string& localName,
                                      const FileDigest& local) {
  const std::string marker = std::string(kUploadMismatchMarker) + " ";
  for (const auto& line : splitLines(stripSSHNotices(output))) {
    if (line.rfind(marker, 0) != 0) continue;
    return Error(
        fmt::format("uploaded {} does not match the local file ({} bytes, sha256 {} "
                    "expected; {} arrived)",
                    localName, local.Size, local.Sha256, visibleText(line.substr(marker.size()))));
  }
  return std::nullopt;
}

}  // namespace upcloud
