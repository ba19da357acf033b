// The abstract mutex interface (BasicLockable) of the library.
#ifndef LELY_UTIL_MUTEX_HPP_
#define LELY_UTIL_MUTEX_HPP_

namespace lely {
namespace util {

/// An abstract interface conforming to the BasicLockable requirements.
class BasicLockable {
 public:
  virtual ~BasicLockable() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

}  // namespace util
}  // namespace lely

#endif  // LELY_UTIL_MUTEX_HPP_
