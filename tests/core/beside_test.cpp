// Work side by side: every item at once, results applied in item order on
// the calling thread, the first failure in item order returned, the lines of
// the items beside replayed in order after the first one's, and the threads
// beside started with signals blocked; work started early and taken later.
#include "core/beside.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/reporter.h"

namespace upcloud {
namespace {

using namespace std::chrono_literals;

// The exit status of body run in a child process whose user is at its
// process limit, so that no thread can be had there (10: the limit could not
// be set).
template <typename Body>
int exitStatusWithoutThreads(const Body& body) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The limit binds every user but root: root becomes nobody first.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(10);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SideBySide, AppliesEveryResultInOrderAndReturnsTheFirstFailure) {
  struct Row {
    const char* Name;
    std::vector<bool> Fails;  // per item
    const char* Error;        // the expected error, or nullptr
  } rows[] = {
      {"none", {}, nullptr},
      {"one item that succeeds", {false}, nullptr},
      {"all succeed", {false, false, false, false}, nullptr},
      {"the first fails", {true, false, true}, "item 0"},
      {"later ones fail", {false, false, true, true}, "item 2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<size_t> applied;
    bool appliedHere = true;
    Status st = sideBySide(
        row.Fails.size(),
        [&](size_t i) -> Status {
          if (row.Fails[i]) return fail("item " + std::to_string(i));
          return {};
        },
        [&](size_t i, Status result) {
          appliedHere = appliedHere && std::this_thread::get_id() == caller;
          applied.push_back(i);
          return result;
        });
    std::vector<size_t> all;
    for (size_t i = 0; i < row.Fails.size(); ++i) all.push_back(i);
    EXPECT_EQ(applied, all);  // a failure stops nothing that ran beside it
    EXPECT_TRUE(appliedHere);
    if (row.Error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), row.Error);
    }
  }
}

// Every item waits until all of them have begun: they can only all end when
// they run at the same time. The items beside run with SIGINT and SIGTERM
// blocked; the calling thread's mask is left as it was.
TEST(SideBySide, RunsEveryItemAtOnceWithSignalsBlockedBeside) {
  constexpr size_t kItems = 6;
  std::atomic<size_t> begun{0};
  auto blocked = [] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
  };
  struct Seen {
    bool AllBegun = false;
    bool Blocked = false;
  };
  std::vector<Seen> seen;
  Status st = sideBySide(
      kItems,
      [&](size_t) {
        ++begun;
        Seen s;
        for (int i = 0; i < 2000 && begun.load() < kItems; ++i) std::this_thread::sleep_for(5ms);
        s.AllBegun = begun.load() == kItems;
        s.Blocked = blocked();
        return s;
      },
      [&](size_t, Seen s) -> Status {
        seen.push_back(s);
        return {};
      });
  ASSERT_TRUE(st);
  ASSERT_EQ(seen.size(), kItems);
  for (size_t i = 0; i < kItems; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(seen[i].AllBegun);
    EXPECT_EQ(seen[i].Blocked, i != 0);
  }
  EXPECT_FALSE(blocked());
}

// Without a thread to be had (a user at its process limit), every item runs
// on the calling thread in its turn; after a failure the rest never starts.
TEST(SideBySide, RunsInTurnWhenNoThreadCanBeHad) {
  EXPECT_EQ(exitStatusWithoutThreads([] {
              const std::thread::id caller = std::this_thread::get_id();
              for (size_t failing : {size_t{1}, size_t{99}}) {
                std::vector<size_t> ran;
                bool here = true;
                Status st = sideBySide(
                    4,
                    [&](size_t i) -> Status {
                      here = here && std::this_thread::get_id() == caller;
                      ran.push_back(i);
                      if (i == failing) return fail("item failed");
                      return {};
                    },
                    [](size_t, Status result) { return result; });
                if (!here) return 11;
                if (failing == 1 && (st || ran != std::vector<size_t>{0, 1})) return 12;
                if (failing == 99 && (!st || ran != std::vector<size_t>{0, 1, 2, 3})) return 13;
              }
              return 0;
            }),
            0);
}

// The first item's lines are shown as they come; the others' are kept and
// shown after it in item order, each before its result is applied, however
// the items finish.
TEST(SideBySide, ReplaysTheLinesOfTheItemsBesideInOrder) {
  ui::RecordingReporter out;
  std::vector<std::string> whenApplied;
  ui::Reporter& shown = out;
  Status st = sideBySide<ui::DeferredReporter>(
      shown, 3,
      [](size_t i, ui::Reporter& r) -> Status {
        // The last item finishes first, the first one last.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (3 - i)));
        r.step("item {} begins", i);
        r.detail("  item {} ends", i);
        if (i == 1) return fail("item 1 failed");
        return {};
      },
      [&](size_t i, Status result) {
        whenApplied.push_back(std::to_string(i) + ": " + out.out());
        return result;
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "item 1 failed");
  const std::string all =
      "item 0 begins\n  item 0 ends\nitem 1 begins\n  item 1 ends\nitem 2 begins\n  item 2 ends\n";
  EXPECT_EQ(out.out(), all);
  ASSERT_EQ(whenApplied.size(), 3u);
  EXPECT_EQ(whenApplied[0], "0: item 0 begins\n  item 0 ends\n");
  EXPECT_EQ(whenApplied[2], "2: " + all);
}

// An item told to stop by the first one's failure has its lines dropped;
// its result is applied all the same and the first failure is the run's.
TEST(SideBySide, DropsTheLinesOfItemsCutShort) {
  ui::RecordingReporter out;
  ui::Reporter& shown = out;
  std::atomic<bool> stop{false};
  std::vector<size_t> applied;
  Status st = sideBySide<ui::DeferredReporter>(
      shown, 3,
      [&](size_t i, ui::Reporter& r) -> Status {
        r.step("item {} begins", i);
        if (i == 0) {
          stop.store(true);
          return fail("item 0 failed");
        }
        for (int n = 0; n < 2000 && !stop.load(); ++n) std::this_thread::sleep_for(1ms);
        return fail("item " + std::to_string(i) + " stopped");
      },
      [&](size_t i, Status result) {
        applied.push_back(i);
        return result;
      },
      &stop);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "item 0 failed");
  EXPECT_EQ(out.out(), "item 0 begins\n");
  EXPECT_EQ(applied, (std::vector<size_t>{0, 1, 2}));
}

// Work started early runs beside the caller, which goes on meanwhile (the
// work ends only once the caller has done its part), with signals blocked;
// take() returns its result on the caller's thread.
TEST(Later, RunsBesideWhileTheCallerGoesOn) {
  std::atomic<bool> callerDone{false};
  Later<std::pair<bool, bool>> later = startLater([&] {
    for (int i = 0; i < 2000 && !callerDone.load(); ++i) std::this_thread::sleep_for(1ms);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return std::pair<bool, bool>(callerDone.load(), sigismember(&mask, SIGINT) == 1);
  });
  EXPECT_TRUE(later.beside());
  EXPECT_TRUE(later.pending());
  callerDone.store(true);
  auto [sawCaller, blocked] = later.take();
  EXPECT_TRUE(sawCaller);
  EXPECT_TRUE(blocked);
  EXPECT_FALSE(later.pending());

  // Its lines are kept until it is taken, then shown where the run is; a
  // dropped one shows nothing.
  ui::RecordingReporter out;
  ui::Reporter& shown = out;
  auto printing = startLaterShown<ui::DeferredReporter>(shown, [](ui::Reporter& r) -> Status {
    r.step("built");
    return fail("build failed");
  });
  out.step("meanwhile");
  Status st = printing.take(shown);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "build failed");
  EXPECT_EQ(out.out(), "meanwhile\nbuilt\n");
  auto dropped = startLaterShown<ui::DeferredReporter>(shown, [](ui::Reporter& r) -> int {
    r.step("not wanted");
    return 7;
  });
  EXPECT_EQ(dropped.drop(), 7);
  EXPECT_EQ(out.out(), "meanwhile\nbuilt\n");
}

// Without a thread to be had, the work runs on the caller's thread when it
// is taken, and work never taken never runs.
TEST(Later, RunsWhenTakenWhenNoThreadCanBeHad) {
  EXPECT_EQ(exitStatusWithoutThreads([] {
              const std::thread::id caller = std::this_thread::get_id();
              std::vector<std::string> ran;
              {
                Later<bool> taken = startLater([&] {
                  ran.push_back("taken");
                  return std::this_thread::get_id() == caller;
                });
                Later<bool> never = startLater([&] {
                  ran.push_back("never");
                  return true;
                });
                if (taken.beside() || never.beside()) return 11;
                ran.push_back("caller");
                if (!taken.take()) return 12;
              }
              return ran == std::vector<std::string>{"caller", "taken"} ? 0 : 13;
            }),
            0);
}

}  // namespace
}  // namespace upcloud
