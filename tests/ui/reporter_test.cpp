// The reporter on real descriptors: a pipe, a pseudo-terminal, and the
// order of its lines against a child process writing to the same stream.
#include "ui/reporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <nlohmann/json.hpp>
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
    child.Program = "sh";
    child.Args = {"-c", "echo child"};
    child.Output = proc::Output::Inherit;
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
    const char* NoColor;  // nullptr: unset
    bool Color;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    if (c.NoColor == nullptr) {
      ::unsetenv("NO_COLOR");
    } else {
      ::setenv("NO_COLOR", c.NoColor, 1);
    }
    Reporter out(tty, tty);
    EXPECT_TRUE(out.terminal());
    EXPECT_EQ(out.color(), c.Color) << (c.NoColor ? c.NoColor : "(unset)");
  }
  ::unsetenv("NO_COLOR");
  ::close(slave);
  ::close(master);
}

using namespace std::chrono_literals;

// A sink that says it is a terminal and keeps what it is given: the in-place
// redraws without a real terminal.
class TerminalSink final : public Sink {
 public:
  void write(std::string_view text) override { mem_.write(text); }
  bool terminal() const override { return true; }
  std::string text() const { return mem_.text(); }

 private:
  MemorySink mem_;
};

TEST(Reporter, ElapsedTimeAsShown) {
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {0ms, "0s"},    {999ms, "0s"},   {35s, "35s"},           {59999ms, "59s"},
      {60s, "1m00s"}, {125s, "2m05s"}, {3600s + 1s, "60m01s"},
  };
  for (const auto& [elapsed, text] : cases) EXPECT_EQ(elapsedText(elapsed), text) << text;
}

TEST(Reporter, AWaitElsewhereAddsALineEveryThirtySeconds) {
  RecordingReporter out;
  auto w = out.wait("  Waiting for server {} to start...", "s1");
  const std::pair<std::chrono::milliseconds, const char*> ticks[] = {
      {1s, ""},
      {29s, ""},
      {30s, "  still waiting (30s)\n"},
      {31s, ""},
      {59s, ""},
      // A late tick shows the latest multiple reached, once.
      {95s, "  still waiting (1m30s)\n"},
      {100s, ""},
      {120s, "  still waiting (2m00s)\n"},
  };
  std::string want = "  Waiting for server s1 to start...\n";
  for (const auto& [elapsed, line] : ticks) {
    w.tick(elapsed);
    want += line;
    EXPECT_EQ(out.out(), want) << elapsedText(elapsed);
  }
  w.done();
  w.tick(150s);
  EXPECT_EQ(out.out(), want) << "nothing after the end of the wait";
}

TEST(Reporter, OnlyTheNewestWaitShowsProgress) {
  RecordingReporter out;
  auto outer = out.wait("Stopping server appview (u1)...");
  {
    auto inner = out.wait("  Waiting for server u1 to stop...");
    outer.tick(30s);
    inner.tick(30s);
  }
  outer.tick(60s);
  EXPECT_EQ(out.out(),
            "Stopping server appview (u1)...\n"
            "  Waiting for server u1 to stop...\n"
            "  still waiting (30s)\n"
            "  still waiting (1m00s)\n");
}

TEST(Reporter, AWaitOnATerminalRedrawsItsLineInPlace) {
  TerminalSink tty;
  MemorySink err;
  Reporter out(tty, err);
  out.setTicker(Reporter::Ticker::Manual);
  {
    auto w = out.wait("  Waiting for server {} to start...", "s1");
    EXPECT_EQ(tty.text(), "  Waiting for server s1 to start...");
    w.tick(500ms);  // under a second: nothing to show yet
    w.tick(1s);
    w.tick(1500ms);  // the same second: no redraw
    w.tick(35s);
    w.tick(30s * 3);
  }
  EXPECT_EQ(tty.text().rfind("  Waiting for server s1 to start..."
                             "\r  Waiting for server s1 to start... 1s"
                             "\r  Waiting for server s1 to start... 35s"
                             "\r  Waiting for server s1 to start... 1m30s",
                             0),
            0u)
      << tty.text();
  // The end of the wait ends the line (with the time it really took, under
  // a second here) and nothing else is added.
  EXPECT_EQ(tty.text().back(), '\n');
  EXPECT_EQ(tty.text().find("still waiting"), std::string::npos);

  // Another line during a wait ends the open line first; the wait is quiet
  // after that, and ends without a line of its own.
  TerminalSink tty2;
  Reporter out2(tty2, err);
  out2.setTicker(Reporter::Ticker::Manual);
  {
    auto w = out2.wait("  hold (127.0.1.2): waiting for SSH...");
    w.tick(2s);
    out2.warning("  Warning: {}", "slow");
    w.tick(3s);
  }
  out2.step("next");
  EXPECT_EQ(tty2.text(),
            "  hold (127.0.1.2): waiting for SSH..."
            "\r  hold (127.0.1.2): waiting for SSH... 2s\n"
            "  Warning: slow\n"
            "next\n");
}

TEST(Reporter, TheTickerRedrawsAWaitOnARealTerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::string seen;
  {
    FdSink tty(slave);
    Reporter out(tty, tty);
    auto w = out.wait("  building tarn-hold...");
    // The ticker's first redraw comes about a second after the start; the
    // bound is only there so that a broken ticker fails instead of hanging.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         seen.find("1s") == std::string::npos && std::chrono::steady_clock::now() < until;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_NE(seen.find("  building tarn-hold...\r  building tarn-hold... 1s"), std::string::npos)
      << seen;
  ::close(slave);
  ::close(master);
}

TEST(Reporter, TheJSONModeKeepsTheDocumentApart) {
  RecordingReporter out(RecordingReporter::Mode::JSON);
  EXPECT_TRUE(out.json());
  out.step("Creating object storage...");
  {
    auto w = out.wait("  Waiting for server {} to start...", "s1");
    w.tick(30s);
  }
  out.summary("=== Provisioning Complete ===");
  out.document(R"({"zone": "fi-hel2"})");
  out.error("boom");
  EXPECT_EQ(out.out(), "");
  EXPECT_EQ(out.err(),
            "Creating object storage...\n"
            "  Waiting for server s1 to start...\n"
            "  still waiting (30s)\n"
            "=== Provisioning Complete ===\n"
            "Error: boom\n");
  EXPECT_EQ(nlohmann::json::parse(out.doc())["zone"], "fi-hel2");

  // In text mode the lines are the report: a document goes nowhere.
  RecordingReporter text;
  EXPECT_FALSE(text.json());
  text.document("{}");
  EXPECT_EQ(text.out() + text.err() + text.doc(), "");
}

TEST(Reporter, TheDebugStreamOnlyWhenAskedAndWithoutHiddenValues) {
  RecordingReporter out;
  out.debug("api GET /1.3/zone: 200 in 3ms");
  EXPECT_EQ(out.err(), "") << "off by default";
  out.setDebug(true);
  hideInDebug("Gemw9V4dhNMIydq4r0bxRvAW1NhxVVyIhS/5JFpn");
  hideInDebug("");  // ignored: nothing is replaced by it
  out.debug("ssh 127.0.1.1 export S3=Gemw9V4dhNMIydq4r0bxRvAW1NhxVVyIhS/5JFpn: exit status 0");
  EXPECT_EQ(out.err(), "debug: ssh 127.0.1.1 export S3=[redacted]: exit status 0\n");
  EXPECT_EQ(out.out(), "") << "debug lines go to the error sink";
}

}  // namespace
}  // namespace upcloud::ui
