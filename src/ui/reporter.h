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
// method says what kind of line it is. That is where the other presentations
// plug in without touching the callers:
//   - progress of a wait: a Wait handle from wait() lives as long as the wait;
//     on a terminal its line is redrawn in place with the elapsed time
//     ("  Waiting for server ... to start... 35s"), elsewhere a line
//     "  still waiting (30s)" follows every 30 seconds;
//   - the JSON mode (--output json): standard output holds one document
//     (document()), every line goes to the error sink, and the process's own
//     standard output is a copy of standard error, so the live output of
//     child processes goes there, too (standardDocument());
//   - the debug stream (--debug, UPCLOUD_DEBUG=1): "debug: ..." lines on the
//     error sink, only when switched on; code that has no reporter at hand
//     (the HTTP client, the remote runner) reaches it through debugStream().
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
  // With a document sink, the JSON mode: document takes the one JSON document
  // and nothing else, every line goes to err (out is not written). Without
  // one, the same as Reporter(out, err).
  Reporter(Sink& out, Sink& err, Sink* document);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  virtual ~Reporter();

  // The process's reporter: standard output and standard error.
  static Reporter& standard();
  // The process's reporter in the JSON mode. The first call keeps standard
  // output for the document alone (on a descriptor of its own) and makes
  // descriptor 1 a copy of standard error: every other line of the tool and
  // of its child processes goes to standard error from then on.
  static Reporter& standardDocument();

  // Whether this reporter writes a JSON document instead of the text report.
  bool json() const { return document_ != nullptr; }
  // The JSON document and a line end, on standard output; nothing in text
  // mode, where the text lines are the report.
  void document(std::string_view json);

  // The debug stream: whether it is on, and "debug: <line>" on the error
  // sink when it is (values given to hideInDebug() redacted).
  void setDebug(bool on) { debug_ = on; }
  bool debugging() const { return debug_; }
  void debug(std::string_view line);

  // How waits show their progress: a ticker thread per wait that calls
  // Wait::tick() once a second (the default), or nothing but the calls a
  // test makes by hand.
  enum class Ticker { Thread, Manual };
  void setTicker(Ticker ticker) { ticker_ = ticker; }

  // Whether standard output (the out sink) is a terminal, and whether colour
  // may be used there: a terminal, and NO_COLOR unset or empty. (In the JSON
  // mode: standard error, where the lines go.)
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

  // The start of a wait: its line is shown at once; the returned handle marks
  // its end when done() is called or it goes out of scope. While the wait
  // lasts, its progress is shown (see the top of this file): on a terminal
  // the line stays open and is redrawn with the elapsed time until another
  // line is shown or the wait ends; elsewhere "  still waiting (30s)",
  // "(60s)", ... follow it. Only the newest wait that is still going shows
  // progress.
  class Wait {
   public:
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    Wait(Wait&& other) noexcept;
    Wait& operator=(Wait&&) = delete;
    ~Wait();
    // The wait is over (whatever its outcome); nothing more is shown for it.
    void done();
    // Shows the progress for this much time since the wait began; the
    // ticker thread calls it, tests may call it by hand.
    void tick(std::chrono::milliseconds elapsed);

    struct State;

   private:
    friend class Reporter;
    explicit Wait(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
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
  friend struct Wait::State;
  void line_(std::string_view line);
  void write_(Sink& sink, std::string_view text);
  // Ends the open line of an in-place wait; mu_ is held.
  void closeOpenWait_();

  Sink& out_;
  Sink& err_;
  Sink* document_ = nullptr;
  bool color_;
  bool debug_ = false;
  Ticker ticker_ = Ticker::Thread;
  std::mutex mu_;
  // The waits that are going, oldest first; only the last one shows progress.
  std::vector<Wait::State*> waits_;
};

// The elapsed time of a wait as shown: "35s", "2m05s".
std::string elapsedText(std::chrono::milliseconds elapsed);

// The reporter whose debug stream the HTTP client and the remote runner
// write to, or nullptr when debugging is off. The command line sets it.
Reporter* debugStream();
void setDebugStream(Reporter* reporter);

// A value no debug line ever shows (a secret of the run): each occurrence
// becomes "[redacted]". Empty values are ignored.
void hideInDebug(const std::string& secret);

namespace detail {
struct RecordingSinks {
  MemorySink Out, Err, Doc;
};
}  // namespace detail

// A reporter that keeps everything it is given: what tests read instead of
// the process's standard output. Its waits show progress only through
// Wait::tick() calls of the test (no ticker thread).
class RecordingReporter : private detail::RecordingSinks, public Reporter {
 public:
  enum class Mode { Text, JSON };
  explicit RecordingReporter(Mode mode = Mode::Text)
      : Reporter(RecordingSinks::Out, RecordingSinks::Err,
                 mode == Mode::JSON ? &(RecordingSinks::Doc) : nullptr) {
    setTicker(Ticker::Manual);
  }
  // Everything but errors (empty in the JSON mode, where lines go to err),
  // the errors, and the JSON document.
  std::string out() const { return RecordingSinks::Out.text(); }
  std::string err() const { return RecordingSinks::Err.text(); }
  std::string doc() const { return RecordingSinks::Doc.text(); }
};

// A reporter whose lines are kept for later: the output of work that runs
// beside other work, shown whole where it belongs once the run gets there
// (replay()). Its waits show their first line only (no ticker, no line
// redrawn in place); its debug switch is the one it is made from.
class DeferredReporter : private detail::RecordingSinks, public Reporter {
 public:
  explicit DeferredReporter(const Reporter& shown)
      : Reporter(RecordingSinks::Out, RecordingSinks::Out) {
    setTicker(Ticker::Manual);
    setDebug(shown.debugging());
  }
  // Everything it was given so far.
  std::string text() const { return RecordingSinks::Out.text(); }
  // Shows everything it was given on `into`, in order.
  void replay(Reporter& into) const {
    std::string kept = text();
    if (!kept.empty()) into.text(kept);
  }
};

}  // namespace upcloud::ui
