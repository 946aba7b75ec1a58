// Work that runs beside the thread of a command: the waits of two servers,
// a build while the cloud work goes on, the targets of an update, the probes
// of status. Such a thread starts with every signal blocked, so SIGINT and
// SIGTERM keep reaching the command's own thread (the interrupt handling in
// core/interrupt.h); the work sees an interrupt through interruptRequested()
// like everything else.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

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

// Items 0 .. count-1 of independent work, all at once: item 0 on the
// calling thread, every other item on a thread of startBeside's, started
// before item 0. work(i) may be called from several threads at a time and
// returns what item i found; it writes nothing that another item or the
// command reads. On the calling thread, in item order, apply(i, result)
// takes each item's result once it is there (the one place that writes
// into the command's record) and returns the item's outcome.
//
// Returns the first failure in item order, after every item that ran was
// applied: what ran beside a failed item has had its effect all the same.
// An item for which no thread could be had runs on the calling thread in
// its turn, unless an item before it failed (then it never starts).
template <typename Work, typename Apply>
[[nodiscard]] Status sideBySide(size_t count, const Work& work, Apply&& apply) {
  using R = std::invoke_result_t<const Work&, size_t>;
  if (count == 0) return {};
  // Item i + 1 is running[i]; the destructors wait for every thread.
  std::vector<std::future<R>> running;
  running.reserve(count - 1);
  try {
    for (size_t i = 1; i < count; ++i)
      running.push_back(startBeside([&work, i] { return work(i); }));
  } catch (const std::system_error&) {
    // No thread to be had: the rest runs here in its turn.
  }
  Status first = apply(size_t{0}, work(0));
  for (size_t i = 1; i < count; ++i) {
    Status st;
    if (i <= running.size()) {
      st = apply(i, running[i - 1].get());
    } else if (!first) {
      break;
    } else {
      st = apply(i, work(i));
    }
    if (!st && first) first = std::move(st);
  }
  return first;
}

// The same for work that prints: work(i, out) prints into `shown` for item
// 0, live, and into a Kept made from `shown` (Kept(shown), a kind of
// Shown: ui::DeferredReporter for a ui::Reporter) for every other item; those lines are replayed
// into `shown` (kept.replay(shown)) in item order, each just before its item's apply.
// With cutShort: an item whose lines would be replayed once *cutShort is set
// (the work told the others to stop, so what they show is half a story) has
// its lines dropped; its result is applied all the same.
template <typename Kept, typename Shown, typename Work, typename Apply>
[[nodiscard]] Status sideBySide(Shown& shown, size_t count, const Work& work, Apply&& apply,
                                const std::atomic<bool>* cutShort = nullptr) {
  std::vector<std::unique_ptr<Kept>> kept;
  for (size_t i = 1; i < count; ++i) kept.push_back(std::make_unique<Kept>(shown));
  auto outFor = [&](size_t i) -> Shown& {
    if (i == 0) return shown;
    return *kept[i - 1];
  };
  return sideBySide(
      count, [&](size_t i) { return work(i, outFor(i)); },
      [&](size_t i, auto&& result) -> Status {
        if (i > 0 && (cutShort == nullptr || !cutShort->load())) kept[i - 1]->replay(shown);
        return apply(i, std::forward<decltype(result)>(result));
      });
}

// One piece of work started beside the command's thread now and taken in
// later on it, where the run needs its result: the command's thread goes on
// with other work meanwhile. take() returns the result, once; when no thread
// could be had at the start, take() runs the work there and then, on the
// calling thread. Work never taken is waited for by the destructor when it
// runs on a thread, and never started otherwise.
template <typename R>
class Later {
 public:
  Later() = default;
  template <typename F>
  explicit Later(F fn) : task_(std::make_shared<std::packaged_task<R()>>(std::move(fn))) {
    result_ = task_->get_future();
    try {
      thread_ = startBeside([task = task_] { (*task)(); });
      task_.reset();
    } catch (const std::system_error&) {
      // No thread to be had: take() runs it.
    }
  }
  Later(Later&&) noexcept = default;
  Later& operator=(Later&&) noexcept = default;
  ~Later() {
    if (thread_.valid()) thread_.wait();
  }

  // Whether there is a result still to take.
  bool pending() const { return result_.valid(); }
  // Whether the work runs on a thread of its own (false: it runs in take()).
  bool beside() const { return thread_.valid(); }

  R take() {
    if (task_) {
      (*task_)();
      task_.reset();
    }
    if (thread_.valid()) thread_.get();
    return result_.get();
  }

 private:
  std::shared_ptr<std::packaged_task<R()>> task_;  // set while it is to run in take()
  std::future<R> result_;
  std::future<void> thread_;
};

// Later for work that prints: work(out) prints into a Kept made from `shown`
// (as sideBySide's), and take(into) shows those lines on `into` once the
// work is done, before it returns the result; drop() takes the result and
// shows nothing (what the work printed is of no use any more).
template <typename Kept, typename R>
class LaterShown {
 public:
  LaterShown() = default;
  template <typename Shown, typename Work>
  LaterShown(const Shown& shown, Work work) : kept_(std::make_unique<Kept>(shown)) {
    later_ = Later<R>([out = kept_.get(), work = std::move(work)]() mutable { return work(*out); });
  }

  bool pending() const { return later_.pending(); }

  template <typename Shown>
  R take(Shown& into) {
    R result = later_.take();
    kept_->replay(into);
    return result;
  }
  R drop() { return later_.take(); }

 private:
  // Declared first, so it outlives the work that prints into it.
  std::unique_ptr<Kept> kept_;
  Later<R> later_;
};

// Starts fn beside the command's thread (see Later).
template <typename F>
[[nodiscard]] Later<std::invoke_result_t<std::decay_t<F>&>> startLater(F fn) {
  return Later<std::invoke_result_t<std::decay_t<F>&>>(std::move(fn));
}

// Starts work(out) beside the command's thread with its lines kept (see
// LaterShown).
template <typename Kept, typename Shown, typename Work>
[[nodiscard]] LaterShown<Kept, std::invoke_result_t<Work&, Kept&>> startLaterShown(
    const Shown& shown, Work work) {
  return LaterShown<Kept, std::invoke_result_t<Work&, Kept&>>(shown, std::move(work));
}

}  // namespace upcloud
