// A log that keeps its newest `capacity` records, so that a board simulated for
// hours does not grow without bound. Not thread-safe: its owner locks it.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

namespace velmarin_can_bridge::sim
{

template<class T>
class BoundedLog
{
public:
  explicit BoundedLog(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void push(T record)
  {
    if (records_.size() == capacity_) {
      records_.pop_front();
    }
    records_.push_back(std::move(record));
  }
  std::vector<T> snapshot() const { return {records_.begin(), records_.end()}; }
  void clear() { records_.clear(); }

private:
  size_t capacity_;
  std::deque<T> records_;
};

}  // namespace velmarin_can_bridge::sim
