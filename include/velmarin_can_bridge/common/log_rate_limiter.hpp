// Bounds the log lines of each source (a node, a client) to a number per
// window of time, so that a source that floods the bus or a service cannot
// flood the log. The lines past the bound are counted, and the count is
// handed back once the window has ended, so that one line can say how many
// were left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmarin_can_bridge
{

class LogRateLimiter
{
public:
  /// At most `lines_per_window` lines of each key in every `window_ns`.
  LogRateLimiter(std::size_t lines_per_window, int64_t window_ns);

  /// What to do with one line.
  struct Admission
  {
    /// The line may be written.
    bool write = false;
    /// Lines of the key left out in its window that has just ended: said
    /// before this line, and handed back only once.
    uint64_t left_out = 0;
  };

  /// One line of `key` at `now_ns` (a monotonic time).
  Admission admit(uint32_t key, int64_t now_ns);

  /// The keys whose windows have ended by `now_ns` with lines left out, and
  /// how many: each count is handed back once, here or by admit.
  std::vector<std::pair<uint32_t, uint64_t>> take_ended(int64_t now_ns);

  std::size_t lines_per_window() const {return lines_per_window_;}
  int64_t window_ns() const {return window_ns_;}

private:
  struct Window
  {
    int64_t start_ns = 0;
    std::size_t written = 0;
    uint64_t left_out = 0;
  };

  const std::size_t lines_per_window_;
  const int64_t window_ns_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, Window> windows_;
};

}  // namespace velmarin_can_bridge
