// Work that runs beside the thread of a command: the waits of two servers,
// a build while the cloud work goes on. Such a thread starts with every
// signal blocked, so SIGINT and SIGTERM keep reaching the command's own
// thread (the interrupt handling in core/interrupt.h); the work sees an
// interrupt through interruptRequested() like everything else.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <future>
#include <type_traits>
#include <utility>

namespace upcloud {

// Starts fn on a thread of its own and returns its future; the future's
// destructor waits for the thread. Throws std::system_error when no thread
// can be had (the caller then runs fn itself).
template <typename F>
[[nodiscard]] std::future<std::invoke_result_t<std::decay_t<F>>> startBeside(F&& fn) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  struct Restore {
    sigset_t* mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } restore{&before};
  return std::async(std::launch::async, std::forward<F>(fn));
}

}  // namespace upcloud
