/*
 * Puts a single choice to the operator, either as a list redrawn in place or as numbered text
 * answered with one line. With a terminal on both standard descriptors, the list form switches the
 * input to raw mode, then loops over reading a key, moving the cursor and redrawing, until a key
 * chooses or aborts. If raw mode can't be set, it falls back to the numbered form, which gets its
 * answer through the byte-wise line reader. The terminal's original settings are kept both in the
 * raw mode object and in one file-wide record, so that a signal handler can restore them too.
 */
#include "ui/prompt.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/fsutil.h"
#include "core/interrupt.h"
#include "core/strings.h"

namespace upcloud::ui {

namespace {

// ---- Terminal state, restored on every way out ----

// What a signal handler needs to put the terminal back; set only while a
// terminal prompt runs.
struct SavedTerminal {
  // The handler trusts the other fields when this is nonzero, so it is set after they are filled
  // in.
  volatile sig_atomic_t Active = 0;
  int Fd = -1;
  int OutFd = -1;
  termios Attrs{};
};
SavedTerminal saved;

// Puts the terminal back, then hands the signal to its default action. The raised signal is
// blocked while the handler runs and takes effect on return, so the process still ends with the
// status of that signal. Calls here must be async-signal-safe: no allocation, formatting or stdio.
void restoreFromSignal(int sig) {
  if (saved.Active) {
    ::tcsetattr(saved.Fd, TCSAFLUSH, &saved.Attrs);
    static const char show[] = "\r\n\x1b[?25h";
    ssize_t ignored = ::write(saved.OutFd, show, sizeof(show) - 1);
    (void)ignored;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Holds the terminal in raw mode for the life of the object. The saved record is shared by the
// whole file, so two of these must not be alive at once. A caller has to check ok() before relying
// on single-key input.
class RawMode {
 public:
  RawMode(int in, int out) : in_(in), out_(out) {
    if (::tcgetattr(in, &original_) != 0) return;
    termios raw = original_;
    // Without ISIG, Ctrl-C arrives as byte 3 instead of raising SIGINT; without ICRNL below, Enter
    // arrives as '\r'. readKey() depends on both.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    saved.Fd = in;
    saved.OutFd = out;
    saved.Attrs = original_;
    saved.Active = 1;
    struct sigaction sa {};
    sa.sa_handler = restoreFromSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGHUP, &sa, &oldHup_);
    ::sigaction(SIGQUIT, &sa, &oldQuit_);
    // ok_ is still false here, so restore() puts back settings and handlers but writes no
    // show-cursor sequence for a cursor that was not hidden.
    if (::tcsetattr(in, TCSAFLUSH, &raw) != 0) {
      restore();
      return;
    }
    ok_ = true;
    (void)writeAll(out_, "\x1b[?25l");  // hide the cursor while the list is shown
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() { restore(); }
  bool ok() const { return ok_; }

 private:
  // Does nothing when the constructor stopped at tcgetattr. The terminal is restored before the
  // old handlers return, so a signal arriving in between still finds a handler that cleans up.
  void restore() {
    if (!saved.Active) return;
    ::tcsetattr(in_, TCSAFLUSH, &original_);
    if (ok_) (void)writeAll(out_, "\x1b[?25h");
    saved.Active = 0;
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGHUP, &oldHup_, nullptr);
    ::sigaction(SIGQUIT, &oldQuit_, nullptr);
  }
  int in_;
  int out_;
  bool ok_ = false;
  termios original_{};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
  struct sigaction oldQuit_ {};
};

enum class Key { None, Up, Down, Home, End, Choose, Abort };

// Reads the next key; end of input and read errors abort.
Key readKey(int in) {
  unsigned char c = 0;
  for (;;) {
    ssize_t r = ::read(in, &c, 1);
    if (r == 1) break;
    if (r < 0 && errno == EINTR) continue;
    return Key::Abort;
  }
  // Gives the next byte, or -1 if none comes within waitMs. The time limit is what tells a lone
  // Esc from the start of a sequence.
  auto next = [&](int waitMs) -> int {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return -1;
    unsigned char b = 0;
    if (::read(in, &b, 1) != 1) return -1;
    return b;
  };
  switch (c) {
    case 3:  // Ctrl-C
      return Key::Abort;
    case '\r':
    case '\n':
      return Key::Choose;
    case 'k':
    case 16:  // Ctrl-P
      return Key::Up;
    case 'j':
    case 14:  // Ctrl-N
      return Key::Down;
    case 'g':
      return Key::Home;
    case 'G':
      return Key::End;
    case 27: {
      // A lone Esc aborts; Esc [ or Esc O starts an arrow key's sequence.
      int b = next(50);
      if (b != '[' && b != 'O') return Key::Abort;
      std::string params;
      int f = next(50);
      // Collects parameter bytes until a final byte from 0x40 to 0x7e. Esc [ 1 ~ leaves params "1"
      // and f '~', which is Home. Unknown sequences are consumed as well, so their remaining bytes
      // aren't taken for keys.
      while (f >= 0 && (f < 0x40 || f > 0x7e)) {
        params += static_cast<char>(f);
        f = next(50);
      }
      if (f == 'A') return Key::Up;
      if (f == 'B') return Key::Down;
      if (f == 'H' || (f == '~' && (params == "1" || params == "7"))) return Key::Home;
      if (f == 'F' || (f == '~' && (params == "4" || params == "8"))) return Key::End;
      return Key::None;
    }
    default:
      return Key::None;
  }
}

// The first `columns` characters of a UTF-8 text (one column per character).
std::string fit(const std::string& s, size_t columns) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and aren't counted, so the cut falls between
    // characters. For "↑ab" and 2 columns, the arrow takes three bytes and the result is the four
    // bytes of "↑a".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == columns) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

}  // namespace

std::optional<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t r = ::read(fd, &c, 1);
    if (r < 0) {
      // An interrupted run asks nothing more: the read ends as at end of
      // input.
      if (errno == EINTR && !interruptRequested()) continue;
      return std::nullopt;
    }
    if (r == 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    // Checked before appending, so a line of exactly kMaxLineBytes passes. On refusal the rest of
    // the line stays unread.
    if (line.size() == kMaxLineBytes) return std::nullopt;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Error abortedError() { return Error("user aborted", ErrorKind::Aborted); }

Error endOfInputError() {
  Error e = abortedError();
  e.withCause(Error("end of input", ErrorKind::EndOfInput));
  return e;
}

bool inputAtEnd(int fd) {
  if (::isatty(fd) == 1) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;  // no standard input at all
  if (S_ISREG(st.st_mode)) {
    // A descriptor may start partway into a file, so the current offset is compared with the size,
    // not the size with zero.
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at >= 0 && at >= st.st_size;
  }
  if (S_ISCHR(st.st_mode)) {
    struct stat null {};
    return ::stat("/dev/null", &null) == 0 && null.st_rdev == st.st_rdev;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return false;  // the writer is there and may still write
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0) return false;
    return pending == 0;  // readable with nothing in it: the writer has gone
  }
  return false;
}

Result<std::string> selectFromLines(const std::string& title, const std::vector<Option>& options,
                                    int in, int out) {
  if (options.empty()) return fail("select: no options to choose from");
  std::string text = title + "\n";
  for (size_t i = 0; i < options.size(); ++i) {
    text += fmt::format("  {}) {}\n", i + 1, options[i].Label);
  }
  text += fmt::format("Enter a number (1-{}) or a value: ", options.size());
  (void)writeAll(out, text);
  auto line = readLine(in);
  // Input that isn't a terminal echoes no line end, so one is written to finish the question's
  // line.
  if (!::isatty(in)) (void)writeAll(out, "\n");
  if (!line) return fail(endOfInputError());
  std::string answer = trimSpace(*line);
  // Nine digits at most keep stoul in range. A number outside the list falls through to the
  // values: with 3 options, "7" can still match an option whose value is "7".
  if (!answer.empty() && answer.size() <= 9 &&
      std::all_of(answer.begin(), answer.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    size_t n = std::stoul(answer);
    if (n >= 1 && n <= options.size()) return options[n - 1].Value;
  }
  for (const auto& o : options) {
    if (o.Value == answer) return o.Value;
  }
  return fail(abortedError());
}

Result<std::string> selectFromTerminal(const std::string& title, const std::vector<Option>& options,
                                       int in, int out) {
  if (options.empty()) return fail("select: no options to choose from");
  RawMode raw(in, out);
  if (!raw.ok()) return selectFromLines(title, options, in, out);

  winsize ws{};
  size_t rows = 24;
  size_t cols = 80;
  if (::ioctl(out, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    rows = ws.ws_row;
    cols = ws.ws_col;
  }
  // The block needs visible + 2 rows, and one row is left spare: 24 rows show up to 21 options.
  const size_t visible = std::max<size_t>(1, std::min(options.size(), rows > 3 ? rows - 3 : 1));
  // Two columns go to the marker and one stays free so that a full line doesn't wrap, which would
  // upset the row count used for moving up.
  const size_t width = cols > 3 ? cols - 3 : 1;
  size_t cursor = 0;
  size_t top = 0;
  bool drawn = false;

  // The block: the title, `visible` options and a help line; the terminal's
  // cursor rests at the end of the help line between draws.
  auto draw = [&] {
    std::string s;
    // From the help line, the title is visible + 1 rows up: 6 for five options.
    if (drawn) s += fmt::format("\r\x1b[{}A", visible + 1);
    s += "\r\x1b[2K" + fit(title, cols > 1 ? cols - 1 : 1) + "\r\n";
    for (size_t i = top; i < top + visible; ++i) {
      s += "\r\x1b[2K";
      s += (i == cursor ? "> " : "  ") + fit(visibleText(options[i].Label), width) + "\r\n";
    }
    std::string help = "↑/↓ or j/k move, enter chooses, esc cancels";
    if (options.size() > visible) help = fmt::format("({}/{}) ", cursor + 1, options.size()) + help;
    s += "\r\x1b[2K" + fit(help, cols > 1 ? cols - 1 : 1);
    (void)writeAll(out, s);
    drawn = true;
  };
  auto erase = [&] { (void)writeAll(out, fmt::format("\r\x1b[{}A\x1b[J", visible + 1)); };

  draw();
  for (;;) {
    switch (readKey(in)) {
      case Key::Up:
        if (cursor > 0) --cursor;
        break;
      case Key::Down:
        if (cursor + 1 < options.size()) ++cursor;
        break;
      case Key::Home:
        cursor = 0;
        break;
      case Key::End:
        cursor = options.size() - 1;
        break;
      case Key::Choose:
        erase();
        (void)writeAll(
            out, fit(title + ": " + visibleText(options[cursor].Label), cols > 1 ? cols - 1 : 1) +
                     "\r\n");
        return options[cursor].Value;
      case Key::Abort: {
        erase();
        // Esc or Ctrl-C at the terminal ends the run as an interrupt does
        // (exit status 130), and still reads as an abort to the caller.
        Error e("user aborted", ErrorKind::Interrupted);
        e.withCause(abortedError());
        return fail(std::move(e));
      }
      case Key::None:
        // Continues the outer loop, skipping the redraw.
        continue;
    }
    // Scrolls just far enough to keep the cursor in the window. With 5 visible of 10, End puts the
    // cursor at 9 and top at 5.
    if (cursor < top) top = cursor;
    if (cursor >= top + visible) top = cursor - visible + 1;
    draw();
  }
}

Result<std::string> selectOption(const std::string& title, const std::vector<Option>& options) {
  if (::isatty(0) && ::isatty(1)) return selectFromTerminal(title, options, 0, 1);
  return selectFromLines(title, options, 0, 1);
}

}  // namespace upcloud::ui
