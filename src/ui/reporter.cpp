#include "ui/reporter.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "core/fsutil.h"
#include "core/strings.h"

namespace upcloud::ui {

// Whether fd is a terminal is asked once, here; a later dup2() onto the descriptor doesn't change
// terminal_.
FdSink::FdSink(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}

void FdSink::write(std::string_view text) {
  // Nothing sensible is left to do when the terminal or pipe is gone.
  (void)writeAll(fd_, text);
}

void MemorySink::write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  text_.append(text);
}

std::string MemorySink::text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a terminal's wait line is redrawn, and how far apart the plain
// progress lines are elsewhere.
constexpr milliseconds kRedrawEvery{1000};
constexpr std::chrono::seconds kPlainEvery{30};

bool noColorSet() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

std::atomic<Reporter*> debugReporter{nullptr};

struct HiddenValues {
  std::mutex Mu;
  std::vector<std::string> Values;
};

HiddenValues& hiddenValues() {
  static HiddenValues hidden;
  return hidden;
}

std::string withoutHiddenValues(std::string text) {
  HiddenValues& hidden = hiddenValues();
  std::lock_guard<std::mutex> lock(hidden.Mu);
  for (const auto& v : hidden.Values) {
    for (size_t at = text.find(v); at != std::string::npos; at = text.find(v, at)) {
      text.replace(at, v.size(), "[redacted]");
    }
  }
  return text;
}

}  // namespace

void hideInDebug(const std::string& secret) {
  if (secret.empty()) return;
  HiddenValues& hidden = hiddenValues();
  std::lock_guard<std::mutex> lock(hidden.Mu);
  for (const auto& v : hidden.Values) {
    if (v == secret) return;
  }
  hidden.Values.push_back(secret);
}

// Fractions of a second are dropped: 59999 ms gives 59s, and 65000 ms gives 1m05s.
std::string elapsedText(milliseconds elapsed) {
  long long s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m{:02}s", s / 60, s % 60);
}

Reporter* debugStream() { return debugReporter.load(); }
void setDebugStream(Reporter* reporter) { debugReporter.store(reporter); }

// ---- Waits ----

struct Reporter::Wait::State {
  ui::Reporter& Reporter;
  std::string Line;
  ui::Sink& Sink;     // where the wait's line went
  bool InPlace;       // a terminal: the line is redrawn with the elapsed time
  bool Open = false;  // the line has no line end yet (guarded by reporter.mu_)
  std::string Shown;  // the elapsed time last drawn
  milliseconds NextPlain = kPlainEvery;
  Clock::time_point Start = Clock::now();

  std::mutex TickMu;
  std::condition_variable Wake;
  bool Stop = false;
  std::thread Ticker;

  State(ui::Reporter& r, std::string_view text, ui::Sink& s)
      : Reporter(r), Line(text), Sink(s), InPlace(s.terminal()) {}

  void tick(milliseconds elapsed) {
    std::lock_guard<std::mutex> lock(Reporter.mu_);
    if (Reporter.waits_.empty() || Reporter.waits_.back() != this) return;
    if (InPlace) {
      if (!Open || elapsed < std::chrono::seconds(1)) return;
      std::string text = elapsedText(elapsed);
      if (text == Shown) return;
      Shown = text;
      Sink.write("\r" + Line + " " + text);
      return;
    }
    if (elapsed < NextPlain) return;
    // One line for the latest multiple reached, however late the tick.
    auto reached = elapsed - elapsed % kPlainEvery;
    Sink.write("  still waiting (" + elapsedText(reached) + ")\n");
    NextPlain = reached + kPlainEvery;
  }

  void runTicker() {
    for (;;) {
      std::unique_lock<std::mutex> lock(TickMu);
      if (Wake.wait_for(lock, kRedrawEvery, [&] { return Stop; })) return;
      lock.unlock();
      tick(std::chrono::duration_cast<milliseconds>(Clock::now() - Start));
    }
  }

  void finish() {
    if (Ticker.joinable()) {
      {
        std::lock_guard<std::mutex> lock(TickMu);
        Stop = true;
      }
      Wake.notify_all();
      Ticker.join();
    }
    std::lock_guard<std::mutex> lock(Reporter.mu_);
    if (Open) {
      auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - Start);
      Sink.write(elapsed < std::chrono::seconds(1)
                     ? std::string("\n")
                     : "\r" + Line + " " + elapsedText(elapsed) + "\n");
      Open = false;
    }
    auto& waits = Reporter.waits_;
    for (auto it = waits.begin(); it != waits.end(); ++it) {
      if (*it == this) {
        waits.erase(it);
        break;
      }
    }
  }
};

Reporter::Wait::Wait(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reporter::Wait::Wait(Wait&& other) noexcept = default;
Reporter::Wait::~Wait() { done(); }

// A moved-from Wait has a null state_, so its destructor does nothing; a second call of done()
// does nothing either.
void Reporter::Wait::done() {
  if (!state_) return;
  state_->finish();
  state_.reset();
}

void Reporter::Wait::tick(milliseconds elapsed) {
  if (state_) state_->tick(elapsed);
}

Reporter::Wait Reporter::wait(std::string_view line) {
  auto state = std::make_unique<Wait::State>(*this, visibleText(line, false), out_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    closeOpenWait_();
    if (state->InPlace) {
      out_.write(state->Line);
      state->Open = true;
    } else {
      out_.write(state->Line + "\n");
    }
    waits_.push_back(state.get());
  }
  if (ticker_ == Ticker::Thread) {
    // Signals are for the thread that runs the command (its interrupt
    // handling), never for a ticker: it starts with all of them blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    Wait::State* s = state.get();
    s->Ticker = std::thread([s] { s->runTicker(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  return Wait(std::move(state));
}

// ---- The reporter ----

Reporter::Reporter(Sink& out, Sink& err) : Reporter(out, err, nullptr) {}

// With a document sink, ordinary output goes to err too, which leaves the document alone in its
// own stream.
Reporter::Reporter(Sink& out, Sink& err, Sink* document)
    : out_(document != nullptr ? err : out),
      err_(err),
      document_(document),
      color_(out_.terminal() && !noColorSet()) {}

Reporter::~Reporter() = default;

Reporter& Reporter::standard() {
  static FdSink out(1);
  static FdSink err(2);
  static Reporter reporter(out, err);
  return reporter;
}

Reporter& Reporter::standardDocument() {
  // The static initialiser runs the redirection just once; a repeat would copy descriptor 1 when
  // it already points at standard error.
  static Reporter& reporter = [&]() -> Reporter& {
    // The document keeps the original standard output; descriptor 1 becomes
    // standard error for everything else, children included.
    int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) {
      ::dup2(2, 1);
    } else {
      fd = 1;
    }
    static FdSink document(fd);
    static FdSink err(2);
    static Reporter r(err, err, &document);
    return r;
  }();
  return reporter;
}

void Reporter::closeOpenWait_() {
  for (Wait::State* w : waits_) {
    if (!w->Open) continue;
    w->Sink.write("\n");
    w->Open = false;
  }
}

void Reporter::write_(Sink& sink, std::string_view text) {
  // Whatever a line carries from the API or a server, no control character
  // of it reaches the terminal as such; the reporter's own redraws of a wait
  // line do not come through here.
  std::string shown = visibleText(text, true);
  std::lock_guard<std::mutex> lock(mu_);
  closeOpenWait_();
  sink.write(shown);
}

void Reporter::line_(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_(out_, text);
}

void Reporter::prompt(std::string_view question) { write_(out_, question); }

void Reporter::text(std::string_view text) { write_(out_, text); }

void Reporter::error(std::string_view message) {
  std::string text = "Error: ";
  text.append(message);
  text += '\n';
  write_(err_, text);
}

void Reporter::document(std::string_view json) {
  if (document_ == nullptr) return;
  std::string text(json);
  text += '\n';
  write_(*document_, text);
}

void Reporter::debug(std::string_view line) {
  if (!debug_) return;
  std::string text = "debug: " + withoutHiddenValues(std::string(line));
  text += '\n';
  write_(err_, text);
}

}  // namespace upcloud::ui
