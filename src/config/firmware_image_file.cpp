#include <velmarin_can_bridge/config/firmware_image_file.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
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
  FileDescriptor & operator=(FileDescriptor && other) noexcept
  {
    std::swap(fd, other.fd);
    return *this;
  }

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

// A FIFO is opened without waiting for a writer, and refused after.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;

/// Reads the file open as `file` whole, after checking what it is.
FirmwareImageRead read_opened(const FileDescriptor & file, uint64_t max_bytes)
{
  FirmwareImageRead result;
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

}  // namespace

FirmwareImageRead read_firmware_image(const std::string & path, uint64_t max_bytes)
{
  return read_opened(FileDescriptor(::open(path.c_str(), kFileFlags)), max_bytes);
}

FirmwarePackageFolder::FirmwarePackageFolder(const std::string & path)
: fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
  open_error = fd < 0 ? errno : 0;
}

FirmwarePackageFolder::~FirmwarePackageFolder()
{
  if (fd >= 0) {
    ::close(fd);
  }
}

FirmwareImageRead FirmwarePackageFolder::read(
  const std::string & relative, uint64_t max_bytes) const
{
  std::vector<std::string> names;
  for (const auto & element : std::filesystem::path(relative)) {
    names.push_back(element.string());
  }
  const bool inside = !names.empty() && fd >= 0 &&
    std::all_of(names.begin(), names.end(), [](const std::string & name) {
      return !name.empty() && name != "." && name != ".." && name != "/";
    });
  if (!inside) {
    return read_opened(FileDescriptor(-1), max_bytes);
  }
  // Each step holds the folder it came from only until the next is open.
  FileDescriptor folder(::dup(fd));
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    FileDescriptor next(::openat(
        folder.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (next.get() < 0) {
      return read_opened(FileDescriptor(-1), max_bytes);
    }
    folder = std::move(next);
  }
  return read_opened(
    FileDescriptor(::openat(folder.get(), names.back().c_str(), kFileFlags)), max_bytes);
}

}  // namespace velmarin_can_bridge
