// The select prompt in a real terminal: the pickers run inside tmux, keys are
// typed with send-keys and the screen is read with capture-pane.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "proc/process.h"
#include "sim_env.h"
#include "support/tool.h"

namespace upcloud {
namespace {

using namespace std::chrono_literals;

// Gives a test its own tmux server. A test calls start, waits with waitFor for the screen to
// answer before it sends more keys or a signal, and ends with expectRestored.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    proc::Launch probe;
    probe.Program = "tmux";
    probe.Args = {"-V"};
    probe.Limit = 10s;
    auto v = proc::run(probe);
    if (!v || !v->success()) GTEST_SKIP() << "tmux is not available";
    test::SimEnv::prepare();
    ::setenv("UPCLOUD_TOKEN", "test-token", 1);
    // Set last: googletest runs TearDown after a skip too, and the empty path tells it that there
    // is no server to kill.
    socket_ = dir_.file("tmux.sock");
  }
  void TearDown() override {
    if (!socket_.empty()) (void)tmux({"kill-server"});
  }

  Result<proc::Outcome> tmux(std::vector<std::string> args) {
    proc::Launch launch;
    launch.Program = "tmux";
    // A socket of the test's own keeps kill-server away from a developer's sessions, and /dev/null
    // as the configuration keeps personal tmux settings out of the result.
    launch.Args = {"-S", socket_, "-f", "/dev/null"};
    launch.Args.insert(launch.Args.end(), args.begin(), args.end());
    launch.Output = proc::Output::Separate;
    launch.Limit = 10s;
    // The tmux server hands its environment to the picker in its pane, which
    // needs the test's credentials.
    launch.Env = proc::currentEnvironment();
    return proc::run(launch);
  }

  // Starts the picker in a new session; the shell reports its exit status
  // and the terminal's settings afterwards and keeps the pane open.
  void start(const std::string& toolArgs, int rows) {
    // exec puts the picker in the place of the inner sh, so the PID printed before it is the
    // picker's own and SIGTERM can be sent to it. DONE is echoed after stty has written its file,
    // so whoever sees DONE can read the whole file; the sleep keeps the pane, and with it the
    // screen, alive.
    std::string cmd = "sh -c 'echo PID=$$; exec " + std::string(UPCLOUD_PICKER_TOOL) + " " +
                      toolArgs + "'; echo EXIT=$?; stty -a > " + dir_.file("stty") +
                      "; echo DONE; sleep 60";
    auto r = tmux({"new-session", "-d", "-s", "t", "-x", "100", "-y", std::to_string(rows), cmd});
    ASSERT_TRUE(r && r->success()) << (r ? r->Err : r.error().message());
  }

  std::string screen() {
    auto r = tmux({"capture-pane", "-p", "-t", "t"});
    // A failed capture counts as an empty screen, so waitFor simply tries again.
    return r && r->success() ? r->Out : "";
  }

  // Waits until the screen shows `text`; returns the screen.
  std::string waitFor(const std::string& text) {
    std::string s;
    for (auto until = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < until;) {
      s = screen();
      if (s.find(text) != std::string::npos) return s;
      std::this_thread::sleep_for(30ms);
    }
    // Not fatal: the caller goes on with the last screen, and its own checks can print it as well.
    ADD_FAILURE() << "the screen never showed \"" << text << "\":\n" << s;
    return s;
  }

  void keys(std::vector<std::string> k) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), k.begin(), k.end());
    auto r = tmux(args);
    ASSERT_TRUE(r && r->success());
  }

  // The terminal is back in its normal mode: line editing, echo, signals.
  void expectRestored() {
    waitFor("DONE");
    std::string screen = test::readTextFile(dir_.file("stty"));
    std::istringstream words(screen);
    std::set<std::string> seen;
    // stty writes a flag that is off with a leading minus, such as -icanon. Comparing whole words
    // keeps that from passing for icanon, which a substring search would accept.
    for (std::string w; words >> w;) seen.insert(w);
    for (const char* flag : {"icanon", "echo", "isig", "icrnl"}) {
      EXPECT_TRUE(seen.count(flag)) << flag << " is off after the prompt:\n" << screen;
    }
  }

  test::TempDir dir_;
  std::string socket_;
};

TEST_F(Terminal, ArrowsAndJKMoveEnterChooses) {
  start("", 40);
  std::string s = waitFor("Select a zone");
  EXPECT_NE(s.find("> au-syd1 — Sydney #1"), std::string::npos) << s;
  EXPECT_NE(s.find("  de-fra1 — Frankfurt #1"), std::string::npos) << s;
  EXPECT_EQ(s.find("uk-tst1"), std::string::npos) << s;  // not public
  keys({"Down", "Down"});
  waitFor("> es-mad1");
  keys({"j"});
  waitFor("> fi-hel1");
  keys({"k"});
  waitFor("> es-mad1");
  keys({"Enter"});
  s = waitFor("Select a plan");
  EXPECT_NE(s.find("Select a zone: es-mad1 — Madrid #1"), std::string::npos) << s;
  EXPECT_NE(s.find("> 1xCPU-1GB — 1 CPU, 1 GB RAM, 25 GB disk"), std::string::npos) << s;
  EXPECT_EQ(s.find("GPU"), std::string::npos) << s;
  keys({"Down"});
  waitFor("> 1xCPU-2GB");
  keys({"Enter"});
  s = waitFor("EXIT=");
  EXPECT_NE(s.find("zone=es-mad1 plan=1xCPU-2GB\nEXIT=0"), std::string::npos) << s;
  expectRestored();
}

TEST_F(Terminal, EscapeAbortsAndALongListScrolls) {
  // Eight rows cannot hold the 13 zones, so the jump to the last one has to scroll the first out
  // of view.
  start("", 8);
  waitFor("Select a zone");
  keys({"G"});
  std::string s = waitFor("> us-sjo1");
  EXPECT_NE(s.find("(13/13)"), std::string::npos) << s;
  EXPECT_EQ(s.find("au-syd1"), std::string::npos) << s;  // scrolled out of the window
  keys({"Escape"});
  s = waitFor("EXIT=");
  EXPECT_NE(s.find("Error: zone picker: user aborted\nEXIT=1"), std::string::npos) << s;
  expectRestored();
}

TEST_F(Terminal, CtrlCAbortsOnlyThePrompt) {
  start("fi-hel2", 40);
  std::string s = waitFor("Select a plan");
  EXPECT_EQ(s.find("Select a zone"), std::string::npos) << s;
  keys({"C-c"});
  s = waitFor("EXIT=");
  // Exit status 1, not 130 (128 + SIGINT's 2): the picker took Ctrl-C as an abort and ended by
  // itself.
  EXPECT_NE(s.find("Error: plan picker: user aborted\nEXIT=1"), std::string::npos) << s;
  expectRestored();
}

TEST_F(Terminal, SIGTERMRestoresTheTerminal) {
  start("", 40);
  std::string s = waitFor("Select a zone");
  size_t at = s.find("PID=");
  ASSERT_NE(at, std::string::npos);
  // stoi stops at the first character that is not a digit, so the rest of the screen after the
  // number does no harm.
  pid_t pid = std::stoi(s.substr(at + 4));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  s = waitFor("EXIT=");
  // 128 + 15, the status a shell gives for an end by SIGTERM.
  EXPECT_NE(s.find("EXIT=143"), std::string::npos) << s;
  expectRestored();
}

}  // namespace
}  // namespace upcloud
