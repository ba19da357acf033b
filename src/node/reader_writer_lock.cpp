/*
 * Wraps one POSIX read-write lock in the lock, try_lock and unlock calls, plus their shared
 * counterparts, that std::unique_lock and std::shared_lock expect. Failed pthread calls are turned
 * into std::system_error, and the lock is set up to prefer readers.
 */
#include "velmarin_can_bridge/node/reader_writer_lock.hpp"

#include <cerrno>
#include <system_error>

namespace velmarin_can_bridge
{
namespace
{

void check(int result, const char * what)
{
  if (result != 0) {
    throw std::system_error(result, std::generic_category(), what);
  }
}

// The try variants return false on EBUSY, meaning the lock is held elsewhere. Any other nonzero
// result still throws, and zero means the lock was taken.
bool check_try(int result, const char * what)
{
  if (result == EBUSY) {
    return false;
  }
  check(result, what);
  return true;
}

}  // namespace

ReaderWriterLock::ReaderWriterLock()
{
  pthread_rwlockattr_t attributes;
  check(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
  // glibc's default kind already prefers readers; say so rather than rely on it.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_READER_NP);
  // The result is kept so that the attribute object is destroyed before any throw, whether init
  // succeeded or not.
  const int result = pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  check(result, "pthread_rwlock_init");
}

ReaderWriterLock::~ReaderWriterLock()
{
  pthread_rwlock_destroy(&lock_);
}

void ReaderWriterLock::lock()
{
  check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock");
}

bool ReaderWriterLock::try_lock()
{
  return check_try(pthread_rwlock_trywrlock(&lock_), "pthread_rwlock_trywrlock");
}

void ReaderWriterLock::unlock()
{
  pthread_rwlock_unlock(&lock_);
}

void ReaderWriterLock::lock_shared()
{
  check(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock");
}

bool ReaderWriterLock::try_lock_shared()
{
  return check_try(pthread_rwlock_tryrdlock(&lock_), "pthread_rwlock_tryrdlock");
}

void ReaderWriterLock::unlock_shared()
{
  pthread_rwlock_unlock(&lock_);
}

}  // namespace velmarin_can_bridge
