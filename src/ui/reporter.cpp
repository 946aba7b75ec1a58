#include "ui/reporter.h"

#include <unistd.h>

#include <cstdlib>

#include "core/fsutil.h"

namespace upcloud::ui {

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

bool noColorSet() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

}  // namespace

Reporter::Reporter(Sink& out, Sink& err)
    : out_(out), err_(err), color_(out.terminal() && !noColorSet()) {}

Reporter& Reporter::standard() {
  static FdSink out(1);
  static FdSink err(2);
  static Reporter reporter(out, err);
  return reporter;
}

void Reporter::write_(Sink& sink, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  sink.write(text);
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

Reporter::Wait Reporter::wait(std::string_view line) {
  line_(line);
  return Wait(this);
}

}  // namespace upcloud::ui
