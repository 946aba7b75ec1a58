// The local build of the service binaries: the source tree the tool was
// compiled in, code generation for the whole tree, and one `go build` per
// binary, always for Linux on x86-64 with cgo on. Each toolchain run is a
// wait of the reporter (its line shows the elapsed time); the toolchain's
// own output is shown through the reporter when the run has ended.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "ui/reporter.h"

namespace upcloud {

// The source tree's root: two levels above the tool's compile-time source
// directory, lexically cleaned (absolute, no ".."). Independent of the
// working directory and of where the executable lies.
std::string projectRoot();

// Shows "Running go generate ./..." and runs `go generate ./...` in dir with
// the tool's environment without its secrets (proc::childEnvironment()). Returns go's failure: the
// exit status (kind ExitStatus) or the failure to start it ("start go: ...", also for a dir that
// does not exist). When dir lies in no Go module, the exit status is followed by ": no Go module at
// <dir> ...", which names the source directory this binary is bound to and where the checkout must
// sit.
[[nodiscard]] Status runGenerate(ui::Reporter& out, const std::string& dir);

// Shows "  building <file name>..." and runs
// `go build -ldflags=-s -w -trimpath -o outputPath buildPkg` in dir, with the
// environment of buildEnvironment() on proc::childEnvironment(). Returns go's failure as
// runGenerate.
[[nodiscard]] Status buildLocal(ui::Reporter& out, const std::string& dir,
                                const std::string& outputPath, const std::string& buildPkg);

// The build's environment: the inherited one followed by GOOS=linux,
// GOARCH=amd64 and CGO_ENABLED=1, which replace any inherited entry of the
// same name.
std::vector<std::string> buildEnvironment(std::vector<std::string> inherited);

}  // namespace upcloud
