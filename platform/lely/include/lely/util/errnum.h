// The library's error number of the calling thread: on POSIX systems errno.
#ifndef LELY_UTIL_ERRNUM_H_
#define LELY_UTIL_ERRNUM_H_

#include <cerrno>

/// The error number of the last failed library call on this thread.
inline int get_errc() noexcept { return errno; }

/// Sets the error number of this thread (user callbacks report errors so).
inline void set_errc(int errc) noexcept { errno = errc; }

#endif  // LELY_UTIL_ERRNUM_H_
