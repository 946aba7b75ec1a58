#include "core/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace upcloud {
namespace {

// Each case runs in a child process of its own, whose dispositions the
// handlers change: the first signal is recorded and the child goes on, the
// second one ends it with status 130.
TEST(Interrupt, TheFirstSignalIsRecordedTheSecondEndsAtOnce) {
  const int pairs[][2] = {{SIGINT, SIGINT}, {SIGTERM, SIGTERM}, {SIGINT, SIGTERM}};
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      std::string seen = checkInterrupt() ? "clear;" : "early;";
      installInterruptHandlers();
      ::raise(first);
      seen += interruptRequested() ? "requested;" : "missed;";
      Status st = checkInterrupt();
      if (!st) seen += st.error().message() + (st.error().is(ErrorKind::Interrupted) ? ";" : "!");
      (void)!::write(report[1], seen.data(), seen.size());
      ::close(report[1]);
      ::raise(second);
      ::_exit(0);  // not reached when the second signal ends the process
    }
    ::close(report[1]);
    std::string seen;
    char buf[256];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) seen.append(buf, n);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(seen, "clear;requested;interrupted; run the command again to continue;");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), kInterruptedExitStatus);
  }
}

}  // namespace
}  // namespace upcloud
