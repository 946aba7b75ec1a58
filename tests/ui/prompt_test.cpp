// The line reader and the non-terminal select prompt, on real descriptors.
#include "ui/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include "support/tool.h"

namespace upcloud::ui {
namespace {

// A descriptor that reads the given bytes (a file, so any size works).
class Input {
 public:
  // The counter gives each input a file name of its own, so several in one directory don't
  // overwrite each other.
  Input(const test::TempDir& dir, const std::string& data) {
    std::string path = dir.file("in" + std::to_string(counter++));
    test::writeTextFile(path, data);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Input() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  static inline int counter = 0;
};

TEST(ReadLine, LinesAndTheirEnds) {
  test::TempDir dir;
  // Exactly kMaxLineBytes must still be read as a line. With one byte more, the very first read
  // gives none, so that case expects an empty list.
  const std::string max(kMaxLineBytes, 'x');
  struct Case {
    const char* Name;
    std::string Input;
    std::vector<std::string> Lines;  // read until none
  };
  const std::vector<Case> cases = {
      {"one line", "yes\n", {"yes"}},
      {"no line end at the end", "yes", {"yes"}},
      {"end of input", "", {}},
      {"carriage returns", "a\r\nb\n", {"a", "b"}},
      {"empty lines", "\n\n", {"", ""}},
      {"spaces are kept", "  yes \n", {"  yes "}},
      {"the longest line", max + "\nnext\n", {max, "next"}},
      {"one byte too long", max + "y\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Input in(dir, c.Input);
    // The loop stops at the first none, whether it comes from the end of the input or from a line
    // that is too long.
    std::vector<std::string> got;
    while (auto line = readLine(in.fd())) got.push_back(*line);
    EXPECT_EQ(got, c.Lines);
  }
}

TEST(ReadLine, ConsumesNothingAfterTheLine) {
  test::TempDir dir;
  Input in(dir, "yes\nrest of the input\n");
  EXPECT_EQ(readLine(in.fd()), std::optional<std::string>("yes"));
  // Seeking by zero reports the current offset: three letters and the line end make 4. A reader
  // that fetched a larger block would leave the offset further on, and whoever reads the
  // descriptor next would lose that input.
  EXPECT_EQ(::lseek(in.fd(), 0, SEEK_CUR), 4);
}

TEST(SelectFromLines, ANumberOrAValueChooses) {
  test::TempDir dir;
  const std::vector<Option> options = {{"a — first", "a"}, {"b — second", "b"}, {"c — third", "c"}};
  struct Case {
    std::string Input;
    std::optional<std::string> Chosen;  // none: aborted
  };
  // Numbers count from 1, so "2" chooses b, while 0 and 4 abort. Blanks around an answer are
  // dropped, and a value must match exactly, so neither "B" nor a label is accepted. The last
  // number doesn't fit in 64 bits and must abort instead of wrapping round to a valid choice.
  const std::vector<Case> cases = {
      {"2\n", "b"}, {"c\n", "c"},         {" 3 \n", "c"}, {"1", "a"},
      {"0\n", {}},  {"4\n", {}},          {"x\n", {}},    {"\n", {}},
      {"", {}},     {"b — second\n", {}}, {"B\n", {}},    {"99999999999999999999\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input);
    Input in(dir, c.Input);
    std::string outPath = dir.file("out");
    // The cases share one output file; truncating it leaves only the current case's prompt to
    // compare.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto got = selectFromLines("Select a thing", options, in.fd(), out);
    ::close(out);
    if (c.Chosen) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.Chosen);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "user aborted");
      EXPECT_TRUE(got.error().is(ErrorKind::Aborted));
    }
    // The menu and the question come out once and in full, whether the answer was taken or not.
    EXPECT_EQ(test::readTextFile(outPath),
              "Select a thing\n  1) a — first\n  2) b — second\n  3) c — third\n"
              "Enter a number (1-3) or a value: \n");
  }
}

TEST(InputAtEnd, TellsInputThatCannotAnswerFromInputThatMay) {
  test::TempDir dir;
  // Returns the read end and the write end, or -1 for a write end already closed. The data is
  // written before anyone reads, so it must fit in the pipe's buffer.
  auto pipeWith = [](const std::string& data, bool closeWriter) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    if (!data.empty()) {
      EXPECT_EQ(::write(p[1], data.data(), data.size()), ssize_t(data.size()));
    }
    if (closeWriter) ::close(p[1]);
    return std::pair<int, int>(p[0], closeWriter ? -1 : p[1]);
  };
  struct Case {
    const char* Name;
    // A function, so that each descriptor is opened only when its case runs.
    std::function<std::pair<int, int>()> Open;  // the descriptor, and one to close after
    bool AtEnd;
  };
  const std::vector<Case> cases = {
      {"/dev/null", [] { return std::pair<int, int>(::open("/dev/null", O_RDONLY), -1); }, true},
      {"an empty file",
       [&] {
         test::writeTextFile(dir.file("empty"), "");
         return std::pair<int, int>(::open(dir.file("empty").c_str(), O_RDONLY), -1);
       },
       true},
      {"a file with an answer",
       [&] {
         test::writeTextFile(dir.file("answer"), "fi-hel2\n");
         return std::pair<int, int>(::open(dir.file("answer").c_str(), O_RDONLY), -1);
       },
       false},
      {"a file read to its end",
       [&] {
         // Reads the file written by the case before it, so the order of these two matters.
         int fd = ::open(dir.file("answer").c_str(), O_RDONLY);
         EXPECT_EQ(readLine(fd), std::optional<std::string>("fi-hel2"));
         return std::pair<int, int>(fd, -1);
       },
       true},
      {"a pipe whose writer has gone", [&] { return pipeWith("", true); }, true},
      {"a pipe whose writer left an answer", [&] { return pipeWith("1\n", true); }, false},
      {"a pipe whose writer is still there", [&] { return pipeWith("", false); }, false},
      {"a closed descriptor", [] { return std::pair<int, int>(1000, -1); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto [fd, other] = c.Open();
    EXPECT_EQ(inputAtEnd(fd), c.AtEnd);
    // 1000 stands for a descriptor that isn't open, so there is nothing to close.
    if (fd != 1000) ::close(fd);
    if (other >= 0) ::close(other);
  }

  // The slave side can be opened only after grantpt and unlockpt. The master stays open during the
  // check, since closing it would hang up the terminal. Where no pseudo-terminal can be had, this
  // part is passed over.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    EXPECT_FALSE(inputAtEnd(slave)) << "a terminal can always answer";
    ::close(slave);
  }
  if (master >= 0) ::close(master);
}

}  // namespace
}  // namespace upcloud::ui
