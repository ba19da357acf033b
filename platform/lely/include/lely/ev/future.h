// The type-erased shared state of a future and its promise.
#ifndef LELY_EV_FUTURE_H_
#define LELY_EV_FUTURE_H_

#include <lely/ev/exec.h>

#include <atomic>
#include <mutex>

/**
 * The shared state of a promise and its futures, without its result. It
 * becomes ready once, when the promise is satisfied; the tasks submitted to it
 * are then posted to their executors, in the order of submission.
 */
struct ev_future_t {
  ev_future_t() = default;
  ev_future_t(const ev_future_t&) = delete;
  ev_future_t& operator=(const ev_future_t&) = delete;
  virtual ~ev_future_t();

  /// Whether the promise has been satisfied and the result stored.
  bool is_ready() const noexcept { return state_.load(std::memory_order_acquire) == kReady; }

  /// Posts `task` to its executor once the state is ready (at once if it is).
  void submit(ev_task* task) noexcept;

  /// Starts satisfying the promise; false if it was already satisfied.
  bool set_acquire() noexcept;
  /// Ends satisfying the promise: the result is stored, waiting tasks are posted.
  void set_release() noexcept;
  /// Gives up satisfying the promise (storing the result failed).
  void set_abandon() noexcept;

  /// Releases, without running them, the tasks waiting on a state whose last
  /// promise is gone unsatisfied: the state can never become ready.
  void abandon() noexcept;

 private:
  enum : int { kEmpty, kSetting, kReady };
  std::atomic<int> state_{kEmpty};
  std::mutex mutex_;
  ev_task* head_{nullptr};
  ev_task* tail_{nullptr};
};

#endif  // LELY_EV_FUTURE_H_
