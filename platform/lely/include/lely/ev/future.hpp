// Futures and promises whose continuations run on executors.
#ifndef LELY_EV_FUTURE_HPP_
#define LELY_EV_FUTURE_HPP_

#include <lely/ev/exec.hpp>
#include <lely/ev/future.h>
#include <lely/util/result.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

namespace lely {
namespace ev {

/// Thrown when the result of a future that is not ready (or has no shared
/// state) is retrieved.
class future_not_ready : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T, class E = std::error_code>
class Future;

namespace detail {

template <class T, class E>
struct FutureState : ev_future_t {
  util::Result<T, E> result;
  /// The number of promises referring to the state.
  std::atomic<long> promises{0};
};

template <class>
struct is_future : std::false_type {};

template <class T, class E>
struct is_future<Future<T, E>> : std::true_type {};

/// The value type of a continuation's future: a returned future is unwrapped.
template <class R, class = void>
struct unwrap {
  using type = R;
};

template <class R>
struct unwrap<R, typename std::enable_if<is_future<R>::value>::type> {
  using type = typename R::result_type::value_type;
};

}  // namespace detail

/**
 * A promise: the producing side of a shared state. Satisfying it makes its
 * futures ready and posts the tasks waiting on them. A promise that is never
 * satisfied leaves its futures waiting forever.
 */
template <class T, class E = std::error_code>
class Promise {
 public:
  using result_type = util::Result<T, E>;

  /// Creates a promise with a new, empty shared state.
  Promise() : state_(std::make_shared<detail::FutureState<T, E>>()) { state_->promises = 1; }

  Promise(const Promise& other) noexcept : state_(other.state_) {
    if (state_) ++state_->promises;
  }

  Promise(Promise&& other) noexcept : state_(std::move(other.state_)) {}

  Promise& operator=(const Promise& other) noexcept {
    if (this != &other) {
      release();
      state_ = other.state_;
      if (state_) ++state_->promises;
    }
    return *this;
  }

  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  /// Drops the reference to the shared state. When the last promise of an
  /// unsatisfied state goes, the tasks waiting on its futures are released
  /// without running: nothing can satisfy it any more.
  ~Promise() { release(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  /**
   * Satisfies the promise, if it was not already satisfied, with the result
   * built from `u` (a value, an error, util::success() or util::failure()).
   * Returns false if the promise was already satisfied.
   */
  template <class U>
  bool set(U&& u) {
    if (!state_->set_acquire()) return false;
    try {
      state_->result = result_type{std::forward<U>(u)};
    } catch (...) {
      state_->set_abandon();
      throw;
    }
    state_->set_release();
    return true;
  }

  /// A future sharing the state of this promise.
  Future<T, E> get_future() const noexcept { return Future<T, E>(state_); }

 private:
  void release() noexcept {
    if (state_ && --state_->promises == 0) state_->abandon();
    state_.reset();
  }

  std::shared_ptr<detail::FutureState<T, E>> state_;
};

/**
 * A future: the consuming side of a shared state. Copies share the state.
 */
template <class T, class E>
class Future {
 public:
  using result_type = util::Result<T, E>;

  /// A future without a shared state.
  Future() noexcept = default;

  explicit Future(std::shared_ptr<detail::FutureState<T, E>> state) noexcept
      : state_(std::move(state)) {}

  operator ev_future_t*() const noexcept { return state_.get(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  /// Whether the promise has been satisfied. Requires a shared state.
  bool is_ready() const noexcept { return state_->is_ready(); }

  /// The result of a ready future. Throws future_not_ready if there is no
  /// shared state or it is not ready.
  result_type& get() {
    if (!state_ || !is_ready()) throw future_not_ready("get");
    return state_->result;
  }

  const result_type& get() const {
    if (!state_ || !is_ready()) throw future_not_ready("get");
    return state_->result;
  }

  /// Posts `task` to its executor once the future is ready.
  void submit(ev_task& task) noexcept { state_->submit(&task); }

  /// Runs `f()` on `exec` once the future is ready.
  template <class F>
  void submit(ev_exec_t* exec, F&& f) {
    state_->submit(make_task_wrapper(exec, std::forward<F>(f)));
  }

  /**
   * Attaches a continuation: once this future is ready, `f(*this)` runs on
   * `exec`. Returns a future holding what `f` returns, or the exception it
   * threw. If `f` returns a future, the returned future holds that future's
   * `get().value()` once it is ready (or the exception that throws).
   */
  template <class F,
            class R = typename std::invoke_result<typename std::decay<F>::type&, Future>::type>
  Future<typename detail::unwrap<R>::type, std::exception_ptr> then(ev_exec_t* exec, F&& f) {
    using V = typename detail::unwrap<R>::type;
    Promise<V, std::exception_ptr> promise;
    auto future = promise.get_future();
    submit(exec, [promise, exec, self = *this, g = typename std::decay<F>::type(
                                                   std::forward<F>(f))]() mutable noexcept {
      continue_with<R>(exec, promise, g, self);
    });
    return future;
  }

 private:
  template <class R, class V, class G>
  static void continue_with(ev_exec_t* exec, Promise<V, std::exception_ptr>& promise, G& g,
                            Future& self) noexcept {
    try {
      if constexpr (detail::is_future<R>::value) {
        R inner = g(self);
        inner.submit(exec, [promise, inner]() mutable noexcept {
          try {
            if constexpr (std::is_void<V>::value) {
              inner.get().value();
              promise.set(util::success());
            } else {
              promise.set(util::success(inner.get().value()));
            }
          } catch (...) {
            promise.set(util::failure(std::current_exception()));
          }
        });
      } else if constexpr (std::is_void<R>::value) {
        g(self);
        promise.set(util::success());
      } else {
        promise.set(util::success(g(self)));
      }
    } catch (...) {
      promise.set(util::failure(std::current_exception()));
    }
  }

  std::shared_ptr<detail::FutureState<T, E>> state_;
};

/// A ready future holding a successful result without a value.
template <class E = std::error_code>
inline Future<void, E> make_empty_future() {
  Promise<void, E> p;
  p.set(util::success());
  return p.get_future();
}

/// A ready future holding `value`.
template <class T, class E = std::error_code, class V = typename std::decay<T>::type>
inline Future<V, E> make_ready_future(T&& value) {
  Promise<V, E> p;
  p.set(util::success(std::forward<T>(value)));
  return p.get_future();
}

/// A ready future holding the error `error`.
template <class T, class E, class V = typename std::decay<E>::type>
inline Future<T, V> make_error_future(E&& error) {
  Promise<T, V> p;
  p.set(util::failure(std::forward<E>(error)));
  return p.get_future();
}

}  // namespace ev
}  // namespace lely

#endif  // LELY_EV_FUTURE_HPP_
