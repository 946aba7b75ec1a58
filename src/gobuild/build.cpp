#include "gobuild/build.h"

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

Status runGo(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env) {
  proc::Launch launch;
  launch.program = "go";
  launch.args = std::move(args);
  launch.dir = dir;
  launch.env = std::move(env);
  launch.input = proc::Input::Null;
  launch.output = proc::Output::Inherit;
  // No limit: the toolchain stays in the tool's process group, so an
  // interrupt at the terminal stops it with the tool.
  launch.ownProcessGroup = false;
  return proc::runChecked(launch);
}

}  // namespace

Status runGenerate(ui::Reporter& out, const std::string& dir) {
  out.step("Running go generate ./...");
  return runGo(dir, {"generate", "./..."}, proc::childEnvironment());
}

Status buildLocal(ui::Reporter& out, const std::string& dir, const std::string& outputPath,
                  const std::string& buildPkg) {
  out.detail("  building {}...", baseName(outputPath));
  return runGo(dir, {"build", "-ldflags=-s -w", "-trimpath", "-o", outputPath, buildPkg},
               buildEnvironment(proc::childEnvironment()));
}

}  // namespace upcloud
