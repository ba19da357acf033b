// A reader/writer lock that prefers readers and lets a thread take a read
// lock again while it holds one.
//
// std::shared_mutex promises neither: a second shared lock on the same thread
// may wait behind a queued writer and so deadlock. A POSIX reader/writer lock
// of the reader-preferring kind gives both. Usable with std::shared_lock,
// std::unique_lock and std::lock_guard.
#pragma once

#include <pthread.h>

namespace velmarin_can_bridge
{

class ReaderWriterLock
{
public:
  /// @throws std::system_error when the lock cannot be created.
  ReaderWriterLock();
  ~ReaderWriterLock();

  ReaderWriterLock(const ReaderWriterLock &) = delete;
  ReaderWriterLock & operator=(const ReaderWriterLock &) = delete;

  // The locking calls throw std::system_error when the lock refuses (e.g. a
  // thread asking for the write lock while it holds it); unlocking never throws.
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

private:
  pthread_rwlock_t lock_;
};

}  // namespace velmarin_can_bridge
