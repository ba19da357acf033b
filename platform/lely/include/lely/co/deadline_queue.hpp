// The pending deadlines of a node's timed services, ordered by time, so that
// one timer can serve them all.
#ifndef LELY_CO_DEADLINE_QUEUE_HPP_
#define LELY_CO_DEADLINE_QUEUE_HPP_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace lely {
namespace co {

class DeadlineQueue {
 public:
  using Time = std::chrono::nanoseconds;

  /// Sets (or, with an empty time, removes) the deadline of <b>key</b>.
  void set(uint32_t key, std::optional<Time> time);

  /// The earliest deadline, if any.
  std::optional<Time> next() const;

  /// Removes and returns the keys whose deadline is not after <b>now</b>,
  /// earliest first.
  std::vector<uint32_t> take_due(Time now);

  void clear() noexcept;

 private:
  std::map<uint32_t, Time> by_key_;
  std::set<std::pair<Time, uint32_t>> by_time_;
};

}  // namespace co
}  // namespace lely

#endif  // LELY_CO_DEADLINE_QUEUE_HPP_
