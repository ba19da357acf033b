#include <velmarin_can_bridge/config/firmware_image_file.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace velmarin_can_bridge
{
namespace
{

using Outcome = FirmwareImageRead::Outcome;

/// Closes the descriptor on every path.
class FileDescriptor
{
public:
  explicit FileDescriptor(int fd_in = -1) : fd(fd_in) {}
  ~FileDescriptor()
  {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  FileDescriptor(FileDescriptor && other) noexcept : fd(std::exchange(other.fd, -1)) {}
  FileDescriptor & operator=(FileDescriptor && other) noexcept
  {
    std::swap(fd, other.fd);
    return *this;
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor & operator=(const FileDescriptor &) = delete;

  int get() const {return fd;}
  int release() {return std::exchange(fd, -1);}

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
// A component looked at, not read: a link is opened as itself, and a folder
// with search permission only can be passed, as the kernel passes it.
constexpr int kLookFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

/// Reads the file open as `fd` whole, after checking what it is.
FirmwareImageRead read_opened(int fd, uint64_t max_bytes)
{
  FirmwareImageRead result;
  if (fd < 0) {
    result.outcome = Outcome::CannotOpen;
    return result;
  }
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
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
    const ssize_t got = read_some(fd, bytes.data() + filled, bytes.size() - filled);
    if (got <= 0) {
      result.outcome = Outcome::CannotRead;  // an error, or the file ended early
      return result;
    }
    filled += static_cast<size_t>(got);
  }
  // The file must end where its size said: a byte more means it grew.
  uint8_t probe = 0;
  const ssize_t beyond = read_some(fd, &probe, 1);
  if (beyond < 0) {
    result.outcome = Outcome::CannotRead;
    return result;
  }
  struct stat after {};
  if (beyond == 0 && ::fstat(fd, &after) != 0) {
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

/// The components of `path`, without empty ones and ".".
std::deque<std::string> components_of(const std::string & path)
{
  std::deque<std::string> parts;
  std::string::size_type begin = 0;
  while (begin <= path.size()) {
    const std::string::size_type end = std::min(path.find('/', begin), path.size());
    std::string part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    begin = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string> & names, std::string into = {})
{
  for (const std::string & name : names) {
    if (!into.empty() && into.back() != '/') {
      into += '/';
    }
    into += name;
  }
  return into;
}

/// The target of the link open as `link` (opened with kLookFlags).
bool read_link(int link, std::string & target)
{
  std::string buffer(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(link, "", buffer.data(), buffer.size());
  if (length < 0) {
    return false;
  }
  if (static_cast<size_t>(length) >= buffer.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  buffer.resize(static_cast<size_t>(length));
  target = std::move(buffer);
  return true;
}

/// One lookup of a path, one component at a time, each opened below the
/// folder before it without the kernel following a link; the links met are
/// read from what was opened and followed here. Started at a folder that was
/// opened already (the root, or a package folder), whose own absolute path
/// is `base_names`.
class Lookup
{
public:
  enum class End
  {
    Folder,  ///< every component, the last too, must be a folder
    Entry,   ///< the last component may be anything but a link
  };

  Lookup(FileDescriptor start, std::vector<std::string> base_names_in, bool confined_in)
  : base_names(std::move(base_names_in)), confined(confined_in)
  {
    folders.push_back(std::move(start));
  }

  /// Walks `path`; false with `error` (an errno) or `outside` set when it fails.
  bool walk(const std::string & path, End end)
  {
    if (path.size() >= PATH_MAX) {
      error = ENAMETOOLONG;
      return false;
    }
    if (name_has_nul(path)) {
      error = EINVAL;
      return false;
    }
    std::deque<std::string> pending = components_of(path);
    if (!path.empty() && path.front() == '/' && !restart_at_base(pending)) {
      return false;
    }
    int links = 0;
    while (!pending.empty()) {
      std::string name = std::move(pending.front());
      pending.pop_front();
      if (name == "..") {
        if (names.empty()) {
          if (confined) {
            outside = true;
            return false;
          }
          continue;  // the root's parent is the root
        }
        folders.pop_back();
        names.pop_back();
        continue;
      }
      const bool last = pending.empty();
      FileDescriptor opened(::openat(folders.back().get(), name.c_str(), kLookFlags));
      struct stat status {};
      if (opened.get() < 0 || ::fstat(opened.get(), &status) != 0) {
        error = errno;
        return false;
      }
      if (S_ISLNK(status.st_mode)) {
        std::string target;
        if (++links > kMaxLinks) {
          error = ELOOP;
          return false;
        }
        if (!read_link(opened.get(), target)) {
          error = errno;
          return false;
        }
        if (target.empty()) {
          error = ENOENT;
          return false;
        }
        std::deque<std::string> parts = components_of(target);
        if (target.front() == '/' && !restart_at_base(parts)) {
          return false;
        }
        pending.insert(pending.begin(), parts.begin(), parts.end());
        continue;
      }
      if (last && end == End::Entry) {
        entry = std::move(opened);
        entry_name = std::move(name);
        entry_status = status;
        return true;
      }
      if (!S_ISDIR(status.st_mode)) {
        error = ENOTDIR;
        return false;
      }
      folders.push_back(std::move(opened));
      names.push_back(std::move(name));
    }
    if (end == End::Entry) {
      // The path ends on a folder ("sub/..", a link to "."): that folder is the entry.
      entry = FileDescriptor(::fcntl(folders.back().get(), F_DUPFD_CLOEXEC, 0));
      if (entry.get() < 0 || ::fstat(entry.get(), &entry_status) != 0) {
        error = errno;
        return false;
      }
    }
    return true;
  }

  static bool name_has_nul(const std::string & path)
  {
    return path.find('\0') != std::string::npos;
  }

  int error = 0;
  bool outside = false;
  std::vector<FileDescriptor> folders;  ///< from the start to where the walk is
  std::vector<std::string> names;       ///< the names of folders[1...] below the start
  FileDescriptor entry;                 ///< End::Entry: the last component, as looked at
  std::string entry_name;               ///< its name in folders.back(); empty for a folder
  struct stat entry_status {};

private:
  /// An absolute path starts again where it names the start by its own path.
  bool restart_at_base(std::deque<std::string> & parts)
  {
    for (const std::string & base : base_names) {
      if (parts.empty() || parts.front() != base) {
        outside = true;
        return false;
      }
      parts.pop_front();
    }
    folders.resize(1);
    names.clear();
    return true;
  }

  std::vector<std::string> base_names;
  bool confined;
};

}  // namespace

FirmwareImageRead read_firmware_image(const std::string & path, uint64_t max_bytes)
{
  const FileDescriptor file(::open(path.c_str(), kFileFlags));
  return read_opened(file.get(), max_bytes);
}

FirmwarePackageFile::~FirmwarePackageFile()
{
  if (fd >= 0) {
    ::close(fd);
  }
}

FirmwarePackageFile::FirmwarePackageFile(FirmwarePackageFile && other) noexcept
: where(other.where), lookup_error(other.lookup_error),
  full_path(std::move(other.full_path)), relative_path(std::move(other.relative_path)),
  is_regular(other.is_regular), opening(other.opening), fd(std::exchange(other.fd, -1))
{
}

FirmwarePackageFile & FirmwarePackageFile::operator=(FirmwarePackageFile && other) noexcept
{
  if (this != &other) {
    FirmwarePackageFile moved(std::move(other));
    std::swap(where, moved.where);
    std::swap(lookup_error, moved.lookup_error);
    std::swap(full_path, moved.full_path);
    std::swap(relative_path, moved.relative_path);
    std::swap(is_regular, moved.is_regular);
    std::swap(opening, moved.opening);
    std::swap(fd, moved.fd);
  }
  return *this;
}

FirmwareImageRead FirmwarePackageFile::read(uint64_t max_bytes) const
{
  if (where != Place::Inside || opening != Outcome::Read) {
    FirmwareImageRead result;
    result.outcome = where == Place::Inside ? opening : Outcome::CannotOpen;
    return result;
  }
  return read_opened(fd, max_bytes);
}

FirmwarePackageFolder::FirmwarePackageFolder(const std::string & path)
{
  if (path.empty() || path.front() != '/') {
    open_error = ENOENT;
    return;
  }
  FileDescriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    open_error = errno;
    return;
  }
  Lookup lookup(std::move(root), {}, false);
  if (!lookup.walk(path, Lookup::End::Folder)) {
    open_error = lookup.error;
    return;
  }
  folder_names = std::move(lookup.names);
  folder_path = joined(folder_names, "/");
  fd = lookup.folders.back().release();
}

FirmwarePackageFolder::~FirmwarePackageFolder()
{
  if (fd >= 0) {
    ::close(fd);
  }
}

FirmwarePackageFile FirmwarePackageFolder::open(const std::string & relative) const
{
  FirmwarePackageFile file;
  FileDescriptor start(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
  if (start.get() < 0) {
    file.where = FirmwarePackageFile::Place::Unresolved;
    file.lookup_error = fd >= 0 ? errno : EBADF;
    return file;
  }
  Lookup lookup(std::move(start), folder_names, true);
  if (!lookup.walk(relative, Lookup::End::Entry)) {
    using Place = FirmwarePackageFile::Place;
    file.where = lookup.outside ? Place::Outside :
      lookup.error == ENOENT ? Place::Missing : Place::Unresolved;
    file.lookup_error = file.where == Place::Unresolved ? lookup.error : 0;
    return file;
  }
  std::vector<std::string> names = std::move(lookup.names);
  if (!lookup.entry_name.empty()) {
    names.push_back(lookup.entry_name);
  }
  file.where = FirmwarePackageFile::Place::Inside;
  file.relative_path = joined(names);
  file.full_path = joined(names, folder_path);
  file.is_regular = S_ISREG(lookup.entry_status.st_mode);
  if (!file.is_regular) {
    file.opening = Outcome::NotRegularFile;
    return file;
  }
  // Opened for reading by its name again: it must still be the file looked at.
  FileDescriptor readable(
    ::openat(lookup.folders.back().get(), lookup.entry_name.c_str(), kFileFlags));
  struct stat status {};
  if (readable.get() < 0) {
    file.opening = errno == ENOENT || errno == ELOOP ? Outcome::Changed : Outcome::CannotOpen;
    return file;
  }
  if (::fstat(readable.get(), &status) != 0) {
    file.opening = Outcome::CannotRead;
    return file;
  }
  if (status.st_dev != lookup.entry_status.st_dev || status.st_ino != lookup.entry_status.st_ino) {
    file.opening = Outcome::Changed;
    return file;
  }
  file.opening = Outcome::Read;
  file.fd = readable.release();
  return file;
}

}  // namespace velmarin_can_bridge
