// The runner's side of interrupts and secrets: a running child gets the
// tool's SIGINT or SIGTERM as a terminal would give it, no child starts once
// the run is interrupted, and the tool's secrets stay out of children's
// environments.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "core/interrupt.h"
#include "proc/process.h"
#include "support/tool.h"

namespace upcloud::proc {
namespace {

using namespace std::chrono_literals;

// The child asks its parent (the process that runs it, here a forked copy
// of the test) to be signalled once it is running and known to the handler:
// the runner writes the child's input only after noting it.
Launch signallingChild(const char* signal, bool ownGroup) {
  Launch l;
  l.Program = "sh";
  l.Args = {"-c", std::string("read x; kill -") + signal + " $PPID; exec sleep 30"};
  l.Input = Input::Data;
  l.StdinData = "go\n";
  l.Output = Output::Combined;
  l.Limit = 20s;
  l.OwnProcessGroup = ownGroup;
  return l;
}

TEST(ProcessInterrupt, ARunningChildGetsTheSignalAndNoChildStartsAfterIt) {
  struct Row {
    const char* Signal;
    int Number;
    bool OwnGroup;
  } rows[] = {{"TERM", SIGTERM, true},
              {"INT", SIGINT, true},
              {"TERM", SIGTERM, false},
              {"INT", SIGINT, false}};
  test::TempDir dir;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.Signal) +
                 (r.OwnGroup ? " to a child in its own group" : " to a child in the tool's group"));
    const std::string marker =
        dir.file(std::string("started-") + r.Signal + (r.OwnGroup ? "-own" : "-shared"));
    pid_t tool = ::fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
      installInterruptHandlers();
      auto outcome = run(signallingChild(r.Signal, r.OwnGroup));
      if (!outcome) ::_exit(10);
      if (outcome->TimedOut) ::_exit(11);
      if (outcome->TermSignal != r.Number) ::_exit(12);
      if (!interruptRequested()) ::_exit(13);
      // Nothing new starts after the interrupt.
      Launch touch;
      touch.Program = "touch";
      touch.Args = {marker};
      auto after = run(touch);
      if (after || !after.error().is(ErrorKind::Interrupted)) ::_exit(14);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// More children than a handful run at once (threads of their own): every
// one of them is known to the handler and gets the signal.
TEST(ProcessInterrupt, EveryOneOfManyChildrenGetsTheSignal) {
  constexpr int kChildren = 20;
  test::TempDir dir;
  pid_t tool = ::fork();
  ASSERT_GE(tool, 0);
  if (tool == 0) {
    installInterruptHandlers();
    std::vector<int> signals(kChildren, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChildren; ++i) {
      threads.emplace_back([&, i] {
        Launch l;
        l.Program = "sh";
        // The runner writes the input only once it has noted the child.
        l.Args = {"-c",
                  "read x; : > " + dir.file("started-" + std::to_string(i)) + "; exec sleep 30"};
        l.Input = Input::Data;
        l.StdinData = "go\n";
        l.Limit = 20s;
        auto o = run(l);
        signals[static_cast<size_t>(i)] = o && !o->TimedOut ? o->TermSignal : -2;
      });
    }
    for (int waited = 0; waited < 2000; ++waited) {
      int started = 0;
      for (int i = 0; i < kChildren; ++i) {
        started += std::filesystem::exists(dir.file("started-" + std::to_string(i))) ? 1 : 0;
      }
      if (started == kChildren) break;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(::getpid(), SIGTERM);
    for (auto& t : threads) t.join();
    for (int s : signals) {
      if (s != SIGTERM) ::_exit(20);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tool, &status, 0), tool);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessSecrets, ChildrenDoNotInheritTheToolsSecrets) {
  const std::vector<std::string> env = {"PATH=/usr/bin",
                                        "UPCLOUD_TOKEN=t",
                                        "UPCLOUD_USERNAME=u",
                                        "UPCLOUD_PASSWORD=p",
                                        "UPCLOUD_S3_SECRET=s",
                                        "UPCLOUD_TOKEN_HINT=kept",
                                        "UPCLOUD_DEBUG_API_BASE_URL=http://127.0.0.1:1",
                                        "MY_UPCLOUD_TOKEN=kept",
                                        "UPCLOUD_TOKEN=second",
                                        "UPCLOUD_S3_SECRET_FILE=kept"};
  EXPECT_EQ(withoutSecrets(env),
            (std::vector<std::string>{"PATH=/usr/bin", "UPCLOUD_TOKEN_HINT=kept",
                                      "UPCLOUD_DEBUG_API_BASE_URL=http://127.0.0.1:1",
                                      "MY_UPCLOUD_TOKEN=kept", "UPCLOUD_S3_SECRET_FILE=kept"}));

  for (const char* name : kSecretVariables) ::setenv(name, "secret-value", 1);
  ::setenv("UPCLOUD_TEST_KEPT", "kept-value", 1);
  Launch l;
  l.Program = "env";
  l.Env = childEnvironment();
  auto o = run(l);
  for (const char* name : kSecretVariables) ::unsetenv(name);
  ::unsetenv("UPCLOUD_TEST_KEPT");
  ASSERT_TRUE(o && o->success());
  EXPECT_EQ(o->Output.find("secret-value"), std::string::npos) << o->Output;
  EXPECT_NE(o->Output.find("UPCLOUD_TEST_KEPT=kept-value\n"), std::string::npos);
}

}  // namespace
}  // namespace upcloud::proc
