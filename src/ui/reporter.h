// The one output path of the tool. Every line a command shows goes through a
// Reporter: the steps of a run and their detail lines, warnings, questions,
// the start and end of waits, the closing summary, and the "Error: ..." line
// on standard error. Commands get it in their run context and hand it down to
// what prints on their behalf; tests hand in a RecordingReporter and read
// what it was given.
//
// Each call writes its text whole and at once, straight to the descriptor
// (no stdio buffer): a child process that shares the descriptor (the live
// output of ssh, scp and go) comes after it, and calls from several threads
// never mix within a line.
//
// Texts are given exactly as they are shown, indentation included; the
// method says what kind of line it is. That is where other presentations
// plug in without touching the callers:
//   - progress of a wait: a Wait handle from wait() lives as long as the wait;
//     on a terminal it may redraw its line in place with the elapsed time,
//     elsewhere print a line every 30 s (today it prints its line once);
//   - a JSON mode: stdout holds one object, so step/detail/wait/warning lines
//     would go to the error sink, the summary lines would be left out and the
//     command would hand its object to the reporter (and the live output of
//     child processes would have to go to standard error, too);
//   - a debug stream: lines to the error sink, only when asked for.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace upcloud::ui {

// Where a reporter's text goes.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes text at once.
  virtual void write(std::string_view text) = 0;
  // Whether the other end is a terminal.
  virtual bool terminal() const = 0;
};

// A file descriptor: standard output or standard error.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd);
  void write(std::string_view text) override;
  bool terminal() const override { return terminal_; }

 private:
  int fd_;
  bool terminal_;
};

// Keeps what it is given.
class MemorySink final : public Sink {
 public:
  void write(std::string_view text) override;
  bool terminal() const override { return false; }
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class Reporter {
 public:
  // out takes everything but errors, which go to err.
  Reporter(Sink& out, Sink& err);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  virtual ~Reporter() = default;

  // The process's reporter: standard output and standard error.
  static Reporter& standard();

  // Whether standard output (the out sink) is a terminal, and whether colour
  // may be used there: a terminal, and NO_COLOR unset or empty.
  bool terminal() const { return out_.terminal(); }
  bool color() const { return color_; }

  // A line of the run's main sequence: "Creating object storage...".
  void step(std::string_view line) { line_(line); }
  // A line under the current step: "  Endpoint:   https://...".
  void detail(std::string_view line) { line_(line); }
  // A warning: "  WARNING: ...", "  Warning: ...".
  void warning(std::string_view line) { line_(line); }
  // A line of the closing summary: "=== Provisioning Complete ===".
  void summary(std::string_view line) { line_(line); }
  // An empty line between groups of lines.
  void blank() { line_(""); }
  // A question without a line end; the answer is read with ui::readLine().
  void prompt(std::string_view question);
  // Text shown as it stands (help, a completion script, a block of verdict
  // lines or a remote script's output): no line end is added.
  void text(std::string_view text);
  // "Error: <message>" and a line end, on the error sink.
  void error(std::string_view message);

  // The start of a wait; the returned handle marks its end when done() is
  // called or it goes out of scope.
  class Wait {
   public:
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    Wait(Wait&& other) noexcept : reporter_(other.reporter_) { other.reporter_ = nullptr; }
    Wait& operator=(Wait&&) = delete;
    ~Wait() { done(); }
    // The wait is over (whatever its outcome); nothing more is shown for it.
    void done() { reporter_ = nullptr; }

   private:
    friend class Reporter;
    explicit Wait(Reporter* reporter) : reporter_(reporter) {}
    Reporter* reporter_;
  };
  [[nodiscard]] Wait wait(std::string_view line);

  // The same with the line formatted first: out.step("Deploying {}...", name).
  template <typename... A>
  void step(fmt::format_string<A...> f, A&&... args) {
    step(std::string_view(fmt::format(f, std::forward<A>(args)...)));
  }
  template <typename... A>
  void detail(fmt::format_string<A...> f, A&&... args) {
    detail(std::string_view(fmt::format(f, std::forward<A>(args)...)));
  }
  template <typename... A>
  void warning(fmt::format_string<A...> f, A&&... args) {
    warning(std::string_view(fmt::format(f, std::forward<A>(args)...)));
  }
  template <typename... A>
  void summary(fmt::format_string<A...> f, A&&... args) {
    summary(std::string_view(fmt::format(f, std::forward<A>(args)...)));
  }
  template <typename... A>
  void prompt(fmt::format_string<A...> f, A&&... args) {
    prompt(std::string_view(fmt::format(f, std::forward<A>(args)...)));
  }
  template <typename... A>
  [[nodiscard]] Wait wait(fmt::format_string<A...> f, A&&... args) {
    return wait(std::string_view(fmt::format(f, std::forward<A>(args)...)));
  }

 private:
  void line_(std::string_view line);
  void write_(Sink& sink, std::string_view text);

  Sink& out_;
  Sink& err_;
  bool color_;
  std::mutex mu_;
};

namespace detail {
struct RecordingSinks {
  MemorySink out, err;
};
}  // namespace detail

// A reporter that keeps everything it is given: what tests read instead of
// the process's standard output.
class RecordingReporter : private detail::RecordingSinks, public Reporter {
 public:
  RecordingReporter() : Reporter(RecordingSinks::out, RecordingSinks::err) {}
  // Everything but errors, and the errors.
  std::string out() const { return RecordingSinks::out.text(); }
  std::string err() const { return RecordingSinks::err.text(); }
};

}  // namespace upcloud::ui
