// The completion scripts in the real shells: bash, zsh and fish run inside
// tmux with the script loaded as the README says, a line is typed up to a
// prefix, Tab is pressed, and the screen must show the line completed (and
// nothing else: a broken script prints its errors below the line).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "proc/process.h"
#include "support/tool.h"

namespace upcloud {
namespace {

using namespace std::chrono_literals;

struct Shell {
  const char* Name;
  std::vector<std::string> Argv;  // started without any startup files
  std::string Setup;              // loads the completion and sets the prompt to "P> "
};

// The prompt text is spelled in pieces in the setup lines, so the typed line
// itself never shows it.
std::vector<Shell> shells(const std::string& home) {
  return {
      {"bash", {"bash", "--norc", "--noprofile"}, "source <(upcloud completion bash); PS1='P''> '"},
      {"zsh",
       {"zsh", "-f"},
       "autoload -U compinit && compinit -u -d " + home +
           "/zcompdump && source <(upcloud completion zsh); PS1='P''> '"},
      {"fish",
       {"fish", "--no-config"},
       "upcloud completion fish | source; set -g fish_autosuggestion_enabled 0; "
       "function fish_prompt; echo -n 'P''> '; end"},
  };
}

class ShellCompletion : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    for (const auto& s : shells(dir_.path()))
      if (std::string(s.Name) == GetParam()) shell_ = s;
    ASSERT_FALSE(shell_.Argv.empty());
    for (const std::string& program : {std::string("tmux"), shell_.Argv[0]}) {
      proc::Launch probe;
      probe.Program = "sh";
      probe.Args = {"-c", "command -v \"$0\"", program};
      auto o = proc::run(probe);
      if (!o || !o->success()) GTEST_SKIP() << program << " is not installed";
    }
    socket_ = dir_.file("tmux.sock");
    // A clean environment: the e2e build first on PATH as "upcloud", a
    // private home, a known terminal.
    std::string bin = std::filesystem::path(UPCLOUD_E2E_BINARY).parent_path().string();
    std::vector<std::string> cmd = {"env",
                                    "-i",
                                    "HOME=" + dir_.path(),
                                    "TERM=xterm-256color",
                                    "LANG=C.UTF-8",
                                    "PATH=" + bin + ":/usr/bin:/bin"};
    cmd.insert(cmd.end(), shell_.Argv.begin(), shell_.Argv.end());
    std::vector<std::string> args = {"new-session", "-d", "-s", "t", "-x", "160", "-y", "50"};
    args.insert(args.end(), cmd.begin(), cmd.end());
    auto r = tmux(args);
    ASSERT_TRUE(r && r->success()) << (r ? r->Err : r.error().message());
    type(shell_.Setup);
    keys({"Enter"});
    ASSERT_TRUE(waitForLastLine("P>")) << screen();
  }
  void TearDown() override {
    if (!socket_.empty()) (void)tmux({"kill-server"});
  }

  Result<proc::Outcome> tmux(std::vector<std::string> args) {
    proc::Launch launch;
    launch.Program = "tmux";
    launch.Args = {"-S", socket_, "-f", "/dev/null"};
    launch.Args.insert(launch.Args.end(), args.begin(), args.end());
    launch.Output = proc::Output::Separate;
    launch.Limit = 10s;
    return proc::run(launch);
  }

  void type(const std::string& text) { keys({"-l", text}); }
  void keys(std::vector<std::string> k) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), k.begin(), k.end());
    auto r = tmux(args);
    ASSERT_TRUE(r && r->success());
  }

  std::string screen() {
    auto r = tmux({"capture-pane", "-p", "-t", "t"});
    return r && r->success() ? r->Out : "";
  }

  // The screen's last line that is not blank, without trailing blanks.
  static std::string lastLine(const std::string& s) {
    std::string last;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      if (nl == std::string::npos) nl = s.size();
      std::string line = s.substr(pos, nl - pos);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty()) last = line;
      pos = nl + 1;
    }
    return last;
  }

  // What a shell prints when a completion script is broken.
  static bool showsError(const std::string& s) {
    for (const char* bad : {"_arguments", "invalid", "not found", "nknown", "rror"})
      if (s.find(bad) != std::string::npos) return true;
    return false;
  }

  // Waits for the last line, up to a bound far above what a shell needs;
  // an error on the screen ends the wait at once.
  bool waitForLastLine(const std::string& want) {
    for (auto until = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < until;) {
      std::string s = screen();
      if (lastLine(s) == want) return true;
      if (showsError(s)) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  test::TempDir dir_{"completion"};
  Shell shell_;
  std::string socket_;
};

TEST_P(ShellCompletion, TabCompletesCommandsFlagsAndArgumentsOfEverySubCommand) {
  struct Case {
    std::string Typed;
    std::string Completed;
  };
  const std::vector<Case> cases = {
      {"upcloud pro", "upcloud provision"},
      {"upcloud provision --z", "upcloud provision --zone"},
      {"upcloud provision --with-s", "upcloud provision --with-scanner"},
      {"upcloud status --t", "upcloud status --token"},
      {"upcloud teardown --h", "upcloud teardown --help"},
      {"upcloud update --with-l", "upcloud update --with-labeler"},
      {"upcloud update app", "upcloud update appview"},
      {"upcloud ssh h", "upcloud ssh hold"},
      {"upcloud -t tok ssh a", "upcloud -t tok ssh appview"},
      {"upcloud help tea", "upcloud help teardown"},
      {"upcloud completion f", "upcloud completion fish"},
      {"upcloud --v", "upcloud --version"},
      {"upcloud --deb", "upcloud --debug"},
      {"upcloud status --ch", "upcloud status --check"},
      {"upcloud provision --out", "upcloud provision --output"},
      {"upcloud status --output js", "upcloud status --output json"},
      {"upcloud logs sc", "upcloud logs scanner"},
      {"upcloud logs hold --fo", "upcloud logs hold --follow"},
      {"upcloud update -o j", "upcloud update -o json"},
      {"upcloud teardown --delete-s", "upcloud teardown --delete-storage"},
      // Zones and plans from the cache the last fetching run left.
      {"upcloud provision --zone de-f", "upcloud provision --zone de-fra1"},
      {"upcloud provision --plan 2xCPU-4", "upcloud provision --plan 2xCPU-4GB"},
  };
  // The words a run that fetched zones and plans keeps beside state.json.
  test::writeTextFile(test::e2eSourceDir() + "/completion-cache.json",
                      R"({"zones": ["de-fra1", "fi-hel2"], "plans": ["1xCPU-2GB", "2xCPU-4GB"]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Typed);
    type(c.Typed);
    keys({"Tab"});
    EXPECT_TRUE(waitForLastLine("P> " + c.Completed)) << screen();
    // Abandon the line; the next prompt is the last line again.
    keys({"C-c"});
    ASSERT_TRUE(waitForLastLine("P>")) << screen();
  }
  EXPECT_FALSE(showsError(screen())) << screen();
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellCompletion, ::testing::Values("bash", "zsh", "fish"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace upcloud
