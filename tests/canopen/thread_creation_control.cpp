// pthread_create of this program: threads are created by the next definition
// in the lookup order (the C library's, or a sanitizer's wrapper of it) unless
// the calling thread is told to fail.
#include "thread_creation_control.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

namespace velmarin_can_bridge::testing
{
namespace
{

struct CreationState
{
  bool counting = false;
  std::size_t created = 0;
  bool limited = false;
  std::size_t successes_left = 0;
};

thread_local CreationState state;

}  // namespace

ThreadCreationCounter::ThreadCreationCounter()
{
  state.counting = true;
  state.created = 0;
}

ThreadCreationCounter::~ThreadCreationCounter()
{
  state.counting = false;
}

std::size_t ThreadCreationCounter::created() const
{
  return state.created;
}

ThreadCreationFailure::ThreadCreationFailure(std::size_t successes)
{
  state.limited = true;
  state.successes_left = successes;
}

ThreadCreationFailure::~ThreadCreationFailure()
{
  state.limited = false;
}

}  // namespace velmarin_can_bridge::testing

extern "C" int pthread_create(pthread_t * thread, const pthread_attr_t * attr,
  void *(*start_routine)(void *), void * arg)
{
  using velmarin_can_bridge::testing::state;
  using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (state.limited) {
    if (state.successes_left == 0) {
      return EAGAIN;
    }
    --state.successes_left;
  }
  const int result = next(thread, attr, start_routine, arg);
  if (result == 0 && state.counting) {
    ++state.created;
  }
  return result;
}
