// Control over the creation of threads in the test process: counts the
// threads a test thread creates and can make their creation fail, as it does
// when the system has no thread left to give.
#pragma once

#include <cstddef>

namespace velmarin_can_bridge::testing
{

/// While it exists, counts the threads created by the thread that made it.
class ThreadCreationCounter
{
public:
  ThreadCreationCounter();
  ~ThreadCreationCounter();
  ThreadCreationCounter(const ThreadCreationCounter &) = delete;
  ThreadCreationCounter & operator=(const ThreadCreationCounter &) = delete;

  std::size_t created() const;
};

/// While it exists, the thread that made it can create `successes` threads;
/// every later creation fails with EAGAIN (std::thread throws
/// std::system_error).
class ThreadCreationFailure
{
public:
  explicit ThreadCreationFailure(std::size_t successes);
  ~ThreadCreationFailure();
  ThreadCreationFailure(const ThreadCreationFailure &) = delete;
  ThreadCreationFailure & operator=(const ThreadCreationFailure &) = delete;
};

}  // namespace velmarin_can_bridge::testing
