// The reporter on real descriptors: a pipe, a pseudo-terminal, and the
// order of its lines against a child process writing to the same stream.
#include "ui/reporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "proc/process.h"

namespace upcloud::ui {
namespace {

// Everything written to the pipe so far (the write end must be closed).
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

TEST(Reporter, EachKindOfLineAsGivenErrorsApart) {
  RecordingReporter out;
  out.step("Creating object storage...");
  out.detail("  Endpoint:   {}", "https://x");
  out.warning("  WARNING: {} was created", "network n1");
  out.blank();
  out.summary("=== Provisioning Complete ===");
  out.prompt("  Re-run cloud-init on {}? [Y/n] ", "hold");
  out.text("HEALTH_OK\n");
  {
    auto w = out.wait("  Waiting for server {} to start...", "s1");
    out.detail("  during the wait");
  }
  out.error("restart hold failed");
  EXPECT_EQ(out.out(),
            "Creating object storage...\n"
            "  Endpoint:   https://x\n"
            "  WARNING: network n1 was created\n"
            "\n"
            "=== Provisioning Complete ===\n"
            "  Re-run cloud-init on hold? [Y/n] "
            "HEALTH_OK\n"
            "  Waiting for server s1 to start...\n"
            "  during the wait\n");
  EXPECT_EQ(out.err(), "Error: restart hold failed\n");
  // Braces in a text that is not a format are printed as they are.
  RecordingReporter plain;
  std::string braces = "{{.Zone}} {}";
  plain.detail(braces);
  EXPECT_EQ(plain.out(), "{{.Zone}} {}\n");
}

TEST(Reporter, LinesComeOutBeforeAChildsOutputOnTheSameStream) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int saved = ::dup(1);
  ASSERT_EQ(::dup2(p[1], 1), 1);
  {
    FdSink sink(1), err(2);
    Reporter out(sink, err);
    out.step("before");
    proc::Launch child;
    child.program = "sh";
    child.args = {"-c", "echo child"};
    child.output = proc::Output::Inherit;
    ASSERT_TRUE(proc::runChecked(child));
    out.step("after");
  }
  ::dup2(saved, 1);
  ::close(saved);
  ::close(p[1]);
  EXPECT_EQ(drain(p[0]), "before\nchild\nafter\n");
  ::close(p[0]);
}

TEST(Reporter, KnowsATerminalAndNoColor) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  FdSink pipeSink(p[1]);
  EXPECT_FALSE(pipeSink.terminal());
  EXPECT_FALSE(Reporter(pipeSink, pipeSink).color());
  ::close(p[0]);
  ::close(p[1]);

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  FdSink tty(slave);
  EXPECT_TRUE(tty.terminal());
  struct Case {
    const char* noColor;  // nullptr: unset
    bool color;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    if (c.noColor == nullptr) {
      ::unsetenv("NO_COLOR");
    } else {
      ::setenv("NO_COLOR", c.noColor, 1);
    }
    Reporter out(tty, tty);
    EXPECT_TRUE(out.terminal());
    EXPECT_EQ(out.color(), c.color) << (c.noColor ? c.noColor : "(unset)");
  }
  ::unsetenv("NO_COLOR");
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace upcloud::ui
