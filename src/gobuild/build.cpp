#include "gobuild/build.h"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "core/fsutil.h"
#include "core/state.h"
#include "proc/process.h"

namespace upcloud {

std::string projectRoot() { return cleanPath(sourceDir() + "/../.."); }

std::vector<std::string> buildEnvironment(std::vector<std::string> inherited) {
  // The go command keeps the first of duplicate entries, so the inherited
  // ones must go rather than merely be followed.
  return proc::mergeEnvironment(std::move(inherited),
                                {"GOOS=linux", "GOARCH=amd64", "CGO_ENABLED=1"});
}

namespace {

// Whether dir or a directory above it holds a go.mod: where the go command
// looks for the module it builds.
bool insideGoModule(const std::string& dir) {
  struct stat st {};
  for (std::string d = cleanPath(dir);; d = cleanPath(d + "/..")) {
    if (::stat(joinPath(d, "go.mod").c_str(), &st) == 0) return true;
    if (d == "/") return false;
  }
}

// A failed go command in a directory outside any Go module: the binary is
// bound to a source directory whose tree is not the registry's.
Error withModuleHint(const std::string& dir, Error cause) {
  if (insideGoModule(dir)) return cause;
  Error e(fmt::format("{}: no Go module at {} (no go.mod there or above): this upcloud binary is "
                      "bound to {} and builds the tree two levels above it; check this "
                      "repository out as deploy/upcloud inside the registry's source tree and "
                      "build the tool there",
                      cause.message(), dir, sourceDir()),
          cause.kind());
  e.withStatus(cause.status()).withCause(cause);
  return e;
}

// Runs go in dir under a wait whose line is shown already; the toolchain's
// output is collected and shown once go has ended (a live child would break
// a line that is redrawn in place).
Status runGo(ui::Reporter& out, ui::Reporter::Wait& wait, const std::string& dir,
             std::vector<std::string> args, std::optional<std::vector<std::string>> env) {
  proc::Launch launch;
  launch.Program = "go";
  launch.Args = std::move(args);
  launch.Dir = dir;
  launch.Env = std::move(env);
  launch.Input = proc::Input::Null;
  launch.Output = proc::Output::Combined;
  // No limit: the toolchain stays in the tool's process group, so an
  // interrupt at the terminal stops it with the tool.
  launch.OwnProcessGroup = false;
  auto outcome = proc::run(launch);
  wait.done();
  if (!outcome) return fail(outcome.error());
  if (!outcome->Output.empty()) {
    std::string shown = outcome->Output;
    if (shown.back() != '\n') shown += '\n';
    out.text(shown);
  }
  if (outcome->TimedOut) return fail("go timed out", ErrorKind::Timeout);
  if (!outcome->success()) return fail(withModuleHint(dir, outcome->exitError()));
  return {};
}

}  // namespace

Status runGenerate(ui::Reporter& out, const std::string& dir) {
  auto wait = out.wait("Running go generate ./...");
  return runGo(out, wait, dir, {"generate", "./..."}, proc::childEnvironment());
}

Status buildLocal(ui::Reporter& out, const std::string& dir, const std::string& outputPath,
                  const std::string& buildPkg) {
  auto wait = out.wait("  building {}...", baseName(outputPath));
  return runGo(out, wait, dir, {"build", "-ldflags=-s -w", "-trimpath", "-o", outputPath, buildPkg},
               buildEnvironment(proc::childEnvironment()));
}

}  // namespace upcloud
