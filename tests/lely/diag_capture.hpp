// Collects the library's diagnostic messages in a test, in place of the
// handlers that were set.
#ifndef TESTS_LELY_DIAG_CAPTURE_HPP_
#define TESTS_LELY_DIAG_CAPTURE_HPP_

#include <lely/util/diag.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.hpp"

namespace lely_test {

using namespace std::chrono_literals;

/// Collects the messages of diag() and diag_at() while it lives.
class DiagCapture {
 public:
  struct Message {
    diag_severity severity;
    int errc;
    std::string text;
    std::string at;  // "file:line", empty without a place
  };

  // Saves both current handlers with their handles before installing its own, passing `this` as
  // the handle so the static callbacks can reach this object; the destructor puts the saved pairs
  // back, so captures can nest as long as they are destroyed in reverse order.
  DiagCapture() {
    diag_get_handler(&old_, &old_handle_);
    diag_at_get_handler(&old_at_, &old_at_handle_);
    diag_set_handler(&DiagCapture::on_diag, this);
    diag_at_set_handler(&DiagCapture::on_diag_at, this);
  }

  ~DiagCapture() {
    diag_set_handler(old_, old_handle_);
    diag_at_set_handler(old_at_, old_at_handle_);
  }

  // The installed handlers hold this object's address, so it must stay where it was built; copying
  // is forbidden.
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  // Returns a copy taken under the lock, so a test can read while library threads are still adding
  // messages.
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  /// How many messages of <b>severity</b> read exactly <b>text</b>.
  std::size_t count(diag_severity severity, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(messages_.begin(), messages_.end(), [&](const Message& m) {
          return m.severity == severity && m.text == text;
        }));
  }

  // The predicate is checked under the lock before waiting and after each notify, so a message
  // recorded before the call also counts; false means none matched within `timeout`.
  bool wait_for(diag_severity severity, const std::string& text,
                std::chrono::milliseconds timeout = velmarin_can_bridge::testing::kPatience) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(messages_.begin(), messages_.end(), [&](const Message& m) {
        return m.severity == severity && m.text == text;
      });
    });
  }

 private:
  // vsnprintf truncates, so text longer than 511 characters is cut and still ends with a
  // terminator; the va_list is used once, so each call is formatted once.
  static std::string format(const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
  }

  void add(Message m) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(m));
    cv_.notify_all();
  }

  // `handle` is the pointer registered in the constructor.
  static void on_diag(void* handle, diag_severity severity, int errc, const char* fmt,
                      va_list ap) {
    static_cast<DiagCapture*>(handle)->add({severity, errc, format(fmt, ap), {}});
  }

  static void on_diag_at(void* handle, diag_severity severity, int errc, const floc* at,
                         const char* fmt, va_list ap) {
    std::string place = at && at->filename ? std::string(at->filename) + ":" +
                                                 std::to_string(at->line)
                                           : std::string();
    static_cast<DiagCapture*>(handle)->add({severity, errc, format(fmt, ap), place});
  }

  // The handlers found at construction, restored in the destructor.
  diag_handler_t* old_ = nullptr;
  void* old_handle_ = nullptr;
  diag_at_handler_t* old_at_ = nullptr;
  void* old_at_handle_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Message> messages_;
};

}  // namespace lely_test

#endif  // TESTS_LELY_DIAG_CAPTURE_HPP_
