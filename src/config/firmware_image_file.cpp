#include <velmarin_can_bridge/config/firmware_image_file.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmarin_can_bridge
{
namespace
{

using Outcome = FirmwareImageRead::Outcome;

/// Closes the descriptor on every path.
class FileDescriptor
{
public:
  explicit FileDescriptor(int fd_in) : fd(fd_in) {}
  ~FileDescriptor()
  {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor & operator=(const FileDescriptor &) = delete;

  int get() const {return fd;}

private:
  int fd;
};

/// Reads up to `size` bytes, resuming after signals; -1 on an error.
ssize_t read_some(int fd, uint8_t * into, size_t size)
{
  for (;;) {
    const ssize_t got = ::read(fd, into, size);
    if (got >= 0 || errno != EINTR) {
      return got;
    }
  }
}

bool same_file_state(const struct stat & before, const struct stat & after)
{
  return before.st_size == after.st_size &&
         before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

}  // namespace

FirmwareImageRead read_firmware_image(const std::string & path, uint64_t max_bytes)
{
  FirmwareImageRead result;
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) {
    result.outcome = Outcome::CannotOpen;
    return result;
  }
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) {
    result.outcome = Outcome::CannotRead;
    return result;
  }
  if (!S_ISREG(before.st_mode)) {
    result.outcome = Outcome::NotRegularFile;
    return result;
  }
  const auto size = static_cast<uint64_t>(before.st_size);
  if (size > max_bytes) {
    result.outcome = Outcome::TooLarge;
    return result;
  }

  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = read_some(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got <= 0) {
      result.outcome = Outcome::CannotRead;  // an error, or the file ended early
      return result;
    }
    filled += static_cast<size_t>(got);
  }
  // The file must end where its size said: a byte more means it grew.
  uint8_t probe = 0;
  const ssize_t beyond = read_some(file.get(), &probe, 1);
  if (beyond < 0) {
    result.outcome = Outcome::CannotRead;
    return result;
  }
  struct stat after {};
  if (beyond == 0 && ::fstat(file.get(), &after) != 0) {
    result.outcome = Outcome::CannotRead;
    return result;
  }
  if (beyond > 0 || !same_file_state(before, after)) {
    result.outcome = Outcome::Changed;
    return result;
  }
  result.outcome = Outcome::Read;
  result.bytes = std::move(bytes);
  return result;
}

}  // namespace velmarin_can_bridge
