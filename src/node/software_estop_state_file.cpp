/*
 * Keeps the software stop state in a small text file whose content is one of two fixed records.
 * read() treats everything except a missing file or the inactive record as a stop in force, adding
 * error text when the file could not be judged. write() replaces the file through a synced
 * temporary file and a rename. If that fails while a stop is being recorded, it truncates the file
 * instead, because an empty record reads as a stop. When enabled() is false, read reports no stop
 * and write succeeds without touching the disk.
 */
#include "velmarin_can_bridge/node/software_estop_state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace velmarin_can_bridge
{
namespace
{

constexpr const char * kActive = "software_estop_active=true";
constexpr const char * kInactive = "software_estop_active=false";
/// Anything longer is not a record of ours.
constexpr std::size_t kMaxRecordBytes = 256;

// Reads errno through strerror, so it must be called before anything else can change errno.
std::string errno_text(const std::string & what)
{
  return what + ": " + std::strerror(errno);
}

// Strips spaces, tabs, CR and LF at both ends, so a record followed by a newline or CRLF still
// matches; all-blank text gives an empty string.
std::string trimmed(const std::string & text)
{
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

/// Writes all of `data` to `fd`.
bool write_all(int fd, const std::string & data)
{
  std::size_t done = 0;
  while (done < data.size()) {
    // A short write advances done, and the loop sends the rest; EINTR retries, and any other error
    // fails at once.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

/// Makes a rename in `directory` durable; best effort, as not every file
/// system lets a directory be synced.
void sync_directory(const std::filesystem::path & directory)
{
  // An empty parent path, as for a bare file name, means the current directory.
  const int fd = ::open(
    directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

SoftwareEstopStateFile::SoftwareEstopStateFile(std::string path)
: path_(std::move(path))
{
}

SoftwareEstopStateFile::Reading SoftwareEstopStateFile::read() const
{
  if (!enabled()) {
    return {};
  }
  // Only "does not exist" means no record: any other failure, a path below a
  // regular file included, may hide a stop.
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return {true, errno_text("cannot inspect the file")};
  }
  if (!S_ISREG(status.st_mode)) {
    return {true, "not a regular file"};
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    return {true, errno_text("cannot open the file")};
  }
  // At most kMaxRecordBytes + 1 bytes are read; gcount then shrinks the buffer to what arrived, so
  // a short file leaves no trailing zero bytes to spoil the comparison.
  std::string content(kMaxRecordBytes + 1, '\0');
  in.read(&content[0], static_cast<std::streamsize>(content.size()));
  // Only bad() is checked, because reaching end of file before the buffer fills also sets failbit,
  // and that is the normal case here.
  if (in.bad()) {
    return {true, "cannot read the file"};
  }
  content.resize(static_cast<std::size_t>(in.gcount()));
  const std::string record = trimmed(content);
  if (record == kActive) {
    return {true, {}};
  }
  if (record == kInactive) {
    return {false, {}};
  }
  return {true, "unrecognised content"};
}

bool SoftwareEstopStateFile::write(bool stop_in_force, std::string & error) const
{
  error.clear();
  if (!enabled()) {
    return true;
  }
  // On failure, replace has already put its text in error, and the old file is either untouched or
  // still in place under path_.
  if (replace(stop_in_force, error)) {
    return true;
  }
  // Truncation is tried only for a stop; a failed write of the inactive state leaves the old file
  // as it was. Both errors are joined with "; ", and false is returned either way.
  if (stop_in_force) {
    // The old record may say "no stop": an empty one reads as a stop instead.
    std::string clear_error;
    if (!clear(clear_error)) {
      error += "; " + clear_error;
    }
  }
  return false;
}

bool SoftwareEstopStateFile::replace(bool stop_in_force, std::string & error) const
{
  const std::filesystem::path target(path_);
  const std::filesystem::path directory = target.parent_path();
  std::error_code code;
  if (!directory.empty()) {
    std::filesystem::create_directories(directory, code);
    if (code) {
      error = "cannot create " + directory.string() + ": " + code.message();
      return false;
    }
  }
  const std::string temporary = temporary_path();
  // O_TRUNC means a temporary left behind by an earlier failed attempt is simply overwritten.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno_text("cannot create " + temporary);
    return false;
  }
  const std::string record = std::string(stop_in_force ? kActive : kInactive) + "\n";
  // fsync runs before the rename so the new content is on disk before the name points to it;
  // otherwise a crash could leave path_ naming an empty or partial file.
  const bool written = write_all(fd, record) && ::fsync(fd) == 0;
  if (!written) {
    error = errno_text("cannot write " + temporary);
  }
  // A close error is recorded only when writing succeeded, so the text of the first failure is the
  // one kept.
  if (::close(fd) != 0 && written) {
    error = errno_text("cannot close " + temporary);
  }
  if (!error.empty()) {
    ::unlink(temporary.c_str());
    return false;
  }
  // rename replaces path_ in one step, so a reader sees either the old record or the new one.
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    error = errno_text("cannot rename " + temporary + " to " + path_);
    ::unlink(temporary.c_str());
    return false;
  }
  // The directory is synced so that the rename itself survives a crash.
  sync_directory(directory);
  return true;
}

bool SoftwareEstopStateFile::clear(std::string & error) const
{
  // Truncating needs no free block, so it works on a full file system too.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno_text("cannot clear " + path_);
    return false;
  }
  // open has already truncated the file even if fsync fails; false then reports only that the
  // empty record may not be durable.
  const bool synced = ::fsync(fd) == 0;
  if (!synced) {
    error = errno_text("cannot clear " + path_);
  }
  ::close(fd);
  sync_directory(std::filesystem::path(path_).parent_path());
  return synced;
}

}  // namespace velmarin_can_bridge
