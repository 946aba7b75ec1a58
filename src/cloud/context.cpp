/*
 * Answers how much time a command has left, reading the steady clock afresh at each question.
 */
#include "cloud/context.h"

namespace upcloud::cloud {

Context::Clock::duration Context::remaining() const {
  if (!deadline_) return Clock::duration::max();
  auto now = Clock::now();
  // Clamped to zero, so a caller never gets a negative duration to sleep.
  if (now >= *deadline_) return Clock::duration::zero();
  return *deadline_ - now;
}

bool Context::expired() const { return deadline_ && Clock::now() >= *deadline_; }

Status Context::check() const {
  if (expired()) return fail(deadlineError());
  return {};
}

Error Context::deadlineError() {
  return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
}

}  // namespace upcloud::cloud
