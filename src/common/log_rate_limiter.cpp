/*
 * Caps how many lines each key may log per time window and counts those held back. A window starts
 * at a key's first line, and its held-back count is reported by the next admit() after it ends, or
 * collected by take_ended().
 */
#include "velmarin_can_bridge/common/log_rate_limiter.hpp"

namespace velmarin_can_bridge
{

LogRateLimiter::LogRateLimiter(std::size_t lines_per_window, int64_t window_ns)
: lines_per_window_(lines_per_window), window_ns_(window_ns)
{
}

LogRateLimiter::Admission LogRateLimiter::admit(uint32_t key, int64_t now_ns)
{
  Admission admission;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = windows_.find(key);
  if (found == windows_.end()) {
    found = windows_.emplace(key, Window{now_ns, 0, 0}).first;
  }
  Window & window = found->second;
  // With 2 lines per 1 s window, lines at 0, 0.1 and 0.2 s write, write and count one left out; a
  // line at 1.0 s opens a new window and reports that 1.
  if (now_ns - window.start_ns >= window_ns_) {
    admission.left_out = window.left_out;
    window = Window{now_ns, 0, 0};
  }
  if (window.written < lines_per_window_) {
    ++window.written;
    admission.write = true;
  } else {
    ++window.left_out;
  }
  return admission;
}

std::vector<std::pair<uint32_t, uint64_t>> LogRateLimiter::take_ended(int64_t now_ns)
{
  std::vector<std::pair<uint32_t, uint64_t>> ended;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto & [key, window] : windows_) {
    if (window.left_out > 0 && now_ns - window.start_ns >= window_ns_) {
      ended.emplace_back(key, window.left_out);
      // Zeroed so the next admit() does not report the same count again.
      window.left_out = 0;
    }
  }
  return ended;
}

}  // namespace velmarin_can_bridge
