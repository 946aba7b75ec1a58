// Test support: temporary directories and running the real end-to-end binary.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace upcloud::test {

// A fresh directory under the build tree's test area, removed on destruction
// unless the test failed (so its files can be inspected).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "t");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ToolResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

struct ToolOptions {
  // Another program to run instead of the e2e binary (with args as given).
  std::optional<std::string> Program;
  std::string StdinData;
  std::optional<std::string> Cwd;
  // Variables set (or, with an empty optional, removed) on top of the tool's
  // own environment.
  std::map<std::string, std::optional<std::string>> Env;
};

// Runs the end-to-end build of upcloud (bound to a source directory inside
// the build tree) with the given arguments.
ToolResult runTool(const std::vector<std::string>& args, const ToolOptions& opts = {});

// The e2e binary's source directory (its state.json lives there).
// The end-to-end copy of the tool, its source directory and its state file
// (those of the test's lane).
std::string e2eBinary();
std::string e2eSourceDir();
std::string e2eStatePath();

void writeTextFile(const std::string& path, const std::string& text);
std::string readTextFile(const std::string& path);

}  // namespace upcloud::test
