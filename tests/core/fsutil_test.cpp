/*
 * Checks path cleaning as plain string work, then reading and atomic replacement against the real
 * file system. The write tests work in a temporary directory and count its entries afterwards, so
 * a leftover temporary shows up as a second entry. A missing path must come back as NotFound from
 * reads and writes alike.
 */
#include "core/fsutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/tool.h"

namespace upcloud {
namespace {

TEST(FsUtil, CleanAndJoin) {
  struct {
    std::string In, Want;
  } rows[] = {{"/a/b/../c", "/a/c"},  {"/a/b/deploy/upcloud/../..", "/a/b"},
              {"a//b/./c/", "a/b/c"}, {"/..", "/"},
              {"../x", "../x"},       {"", "."}};
  for (const auto& r : rows) EXPECT_EQ(cleanPath(r.In), r.Want) << r.In;
  EXPECT_EQ(joinPath("/root/proj", "bin/tarn-hold"), "/root/proj/bin/tarn-hold");
  // The joined path is cleaned as well: "/root/proj/" and "../x" meet, the ".." removes "proj",
  // and "/root/x" is left.
  EXPECT_EQ(joinPath("/root/proj/", "../x"), "/root/x");
  EXPECT_EQ(baseName("/root/proj/bin/tarn-hold"), "tarn-hold");
  EXPECT_EQ(baseName("tarn-hold"), "tarn-hold");
}

TEST(FsUtil, ReadMissingFileIsNotFound) {
  auto r = readFile("/nonexistent/dir/file");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  EXPECT_EQ(r.error().message(), "open /nonexistent/dir/file: No such file or directory");
}

TEST(FsUtil, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  test::TempDir dir;
  std::string path = dir.file("f.json");
  ASSERT_TRUE(writeFileAtomic(path, "old", 0644));
  ASSERT_TRUE(writeFileAtomic(path, "new content", 0600));
  EXPECT_EQ(test::readTextFile(path), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode is that of the second call, so a replacement does not inherit the 0644 of the file it
  // replaces.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A write that breaks off (here: the file size limit, which binds root too)
// leaves the previous content byte for byte and no temporary behind.
TEST(FsUtil, FailedWriteLeavesTheOldFile) {
  test::TempDir dir;
  std::string path = dir.file("state.json");
  const std::string old = "{\n  \"zone\": \"fi-hel2\"\n}";
  test::writeTextFile(path, old);
  // The size limit is set in a child, since in the test process it would go on to bind the tests
  // that run later.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child. 16 bytes are far fewer than the 100000 written below.
    struct rlimit lim {
      16, 16
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto st = writeFileAtomic(path, std::string(100000, 'x'), 0600);
    ::_exit(st ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so this must hold before the 3 that reports the
  // refused write can be compared.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(test::readTextFile(path), old);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(FsUtil, AtomicWriteIntoMissingDirectoryFails) {
  auto st = writeFileAtomic("/nonexistent/dir/f", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace upcloud
