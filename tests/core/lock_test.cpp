/*
 * Checks the lock that keeps two runs from using the same state file at once. Taking it creates a
 * file beside the state, named with ".lock" appended, which records the holder's pid for the
 * message a second run gets. The lock lasts as long as the returned object or its process. Taking
 * it also clears temporary files left by interrupted saves, which is only right once the lock is
 * held.
 */
#include "core/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/tool.h"

namespace upcloud {
namespace {

namespace fs = std::filesystem;

// "another upcloud run (pid <pid>, started HH:MM:SS) is using <path>"
std::regex busyText(pid_t pid, const std::string& statePath) {
  // The path is escaped because it goes into a pattern: "state.json" becomes "state\.json", so its
  // dot matches only a dot. Seconds may start with 6 to admit a leap second.
  return std::regex("another upcloud run \\(pid " + std::to_string(pid) +
                    ", started [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\) is using " +
                    std::regex_replace(statePath, std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&"));
}

TEST(RunLock, ASecondRunFailsAtOnceNamingTheHolder) {
  test::TempDir dir;
  const std::string state = dir.file("state.json");
  auto first = acquireRunLock(state);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->path(), state + ".lock");

  struct stat st {};
  ASSERT_EQ(::stat((state + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string record = test::readTextFile(state + ".lock");
  // The pid comes first in the record, followed by a space.
  EXPECT_EQ(record.rfind(std::to_string(::getpid()) + " ", 0), 0u) << record;

  // A lock is held per open file: a second open, even in this process, is
  // another run.
  auto second = acquireRunLock(state);
  ASSERT_FALSE(second);
  EXPECT_TRUE(std::regex_match(second.error().message(), busyText(::getpid(), state)))
      << second.error().message();
}

TEST(RunLock, ReleasedWhenDroppedAndWhenItsProcessDies) {
  test::TempDir dir;
  const std::string state = dir.file("state.json");
  { ASSERT_TRUE(acquireRunLock(state)); }
  // This lock is a temporary as well and is gone after the statement, so the child below can take
  // it.
  ASSERT_TRUE(acquireRunLock(state)) << "released when dropped";

  // A process that holds the lock and is killed: the kernel releases it.
  int ready[2];
  // The pipe makes the parent wait until the child has tried to take the lock; without it, the
  // attempt below could come first and succeed.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = acquireRunLock(state);
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  auto whileHeld = acquireRunLock(state);
  ASSERT_FALSE(whileHeld);
  EXPECT_TRUE(std::regex_match(whileHeld.error().message(), busyText(child, state)))
      << whileHeld.error().message();

  // SIGKILL leaves the child no chance to run a destructor, so only the kernel can release the
  // lock. Waiting for the child ensures it has ended before the next attempt.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto afterDeath = acquireRunLock(state);
  EXPECT_TRUE(afterDeath) << afterDeath.error().message();
}

TEST(RunLock, TakingItRemovesWhatInterruptedSavesLeft) {
  test::TempDir dir;
  const std::string state = dir.file("state.json");
  // A leftover is a dot, the state file's name, ".tmp." and at least one more character. The kept
  // names each miss one part: the leading dot, the right file name or the suffix.
  const std::vector<std::string> stale = {".state.json.tmp.Ab3xYz", ".state.json.tmp.q"};
  const std::vector<std::string> kept = {"state.json", "state.json.tmp.Ab3xYz",
                                         ".other.json.tmp.Ab3xYz", ".state.json.tmp."};
  for (const auto& f : stale) test::writeTextFile(dir.file(f), "{");
  for (const auto& f : kept) test::writeTextFile(dir.file(f), "{}");
  // A directory with a matching name must survive, since only files are removed.
  fs::create_directory(dir.file(".state.json.tmp.dir"));

  auto lock = acquireRunLock(state);
  ASSERT_TRUE(lock) << lock.error().message();
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(dir.file(f))) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(dir.file(f))) << f;
  EXPECT_TRUE(fs::is_directory(dir.file(".state.json.tmp.dir")));

  // A run that does not get the lock touches nothing: the holder may be
  // writing its temporary file right now.
  test::writeTextFile(dir.file(".state.json.tmp.Live01"), "{");
  // `lock` is still in scope, so this attempt is refused and must not reach the cleanup.
  ASSERT_FALSE(acquireRunLock(state));
  EXPECT_TRUE(fs::exists(dir.file(".state.json.tmp.Live01")));
}

TEST(RunLock, ALockFileThatCannotBeMadeSaysWhy) {
  auto lock = acquireRunLock("/nonexistent/upcloud/state.json");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(),
            "lock /nonexistent/upcloud/state.json.lock: No such file or directory (the directory "
            "of state.json must be writable)");
}

}  // namespace
}  // namespace upcloud
