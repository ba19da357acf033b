// A callback slot that may be installed, replaced or cleared while another
// thread invokes it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace velmarin_can_bridge
{

template<typename Signature>
class StackCallback;

/// Holds one std::function. Assigning a function (or nullptr) installs it;
/// invoking calls the function installed at that moment, outside any lock, and
/// does nothing when the slot is empty. A replaced function may still finish a
/// call that started before the replacement: an owner that must know when its
/// function has stopped running wraps it with a CallbackGuard.
template<typename... Args>
class StackCallback<void(Args...)>
{
public:
  using Function = std::function<void(Args...)>;

  StackCallback() = default;
  StackCallback(const StackCallback &) = delete;
  StackCallback & operator=(const StackCallback &) = delete;

  /// Installs `function` (an empty one clears the slot). The previous function
  /// is released outside the lock, once no invocation holds it any more.
  StackCallback & operator=(Function function)
  {
    std::shared_ptr<const Function> next;
    if (function) {
      next = std::make_shared<const Function>(std::move(function));
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      current_.swap(next);
    }
    return *this;
  }

  StackCallback & operator=(std::nullptr_t)
  {
    return *this = Function();
  }

  /// True when a function is installed.
  explicit operator bool() const
  {
    std::lock_guard<std::mutex> guard(mutex_);
    return current_ != nullptr;
  }

  friend bool operator==(const StackCallback & slot, std::nullptr_t) {return !slot;}
  friend bool operator!=(const StackCallback & slot, std::nullptr_t)
  {
    return static_cast<bool>(slot);
  }

  /// Calls the installed function, if any.
  void operator()(Args... args) const
  {
    std::shared_ptr<const Function> function;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      function = current_;
    }
    if (function) {
      (*function)(std::forward<Args>(args)...);
    }
  }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Function> current_;
};

}  // namespace velmarin_can_bridge
