// The params files of a command line, each read once at the program's start.
//
// ROS 2 reads a params file when it is initialised and again for every node
// whose arguments name it; the program's own checks of the file would read
// it once more. A file that changes meanwhile would give each reader other
// text, and a FIFO would hold every one of them. So each file is read once
// here, without blocking, and ROS 2 is handed a sealed in-memory copy of what
// was read in its place: every reading and every check sees the same bytes.
#ifndef VELMARIN_PROGRAMS_PARAMS_FILES_HPP_
#define VELMARIN_PROGRAMS_PARAMS_FILES_HPP_

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace velmarin_can_bridge::programs
{

/// The largest params file read: the shipped one holds a few kilobytes.
inline constexpr size_t kMaxParamsFileBytes = 1024 * 1024;

/// A params file that cannot be read as one: its text names the file.
class ParamsFileRefused : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// What a command line's ROS 2 arguments say about params files and names.
struct RosArgumentsSeen
{
  std::vector<std::string> params_files;  // each "--params-file FILE", in order
  std::vector<size_t> params_file_at;     // where each FILE stands in the arguments
  std::vector<std::string> name_remaps;   // each "-r" rule, as written
};

inline RosArgumentsSeen ros_arguments_seen(const std::vector<std::string> & arguments)
{
  RosArgumentsSeen seen;
  bool in_ros_arguments = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string & argument = arguments[i];
    if (argument == "--ros-args" || argument == "--") {
      in_ros_arguments = argument == "--ros-args";
      continue;
    }
    const bool has_value = i + 1 < arguments.size();
    if (!in_ros_arguments || !has_value) {
      continue;
    }
    if (argument == "--params-file") {
      seen.params_files.push_back(arguments[++i]);
      seen.params_file_at.push_back(i);
    } else if (argument == "-r" || argument == "--remap") {
      seen.name_remaps.push_back(arguments[++i]);
    } else if (argument == "-p" || argument == "--param" || argument == "--log-level" ||
      argument == "--log-config-file" || argument == "-e" || argument == "--enclave")
    {
      ++i;
    }
  }
  return seen;
}

/// The whole text of the params file `path`, opened without waiting (a
/// FIFO is refused, never read) and refused unless it is a regular file of
/// at most kMaxParamsFileBytes.
inline std::string read_params_file(const std::string & path)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throw ParamsFileRefused(
            "params file " + path + " cannot be opened: " + std::strerror(errno));
  }
  struct Closer
  {
    int fd;
    ~Closer() {::close(fd);}
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    throw ParamsFileRefused("params file " + path + " is not a regular file");
  }
  const std::string too_large =
    "params file " + path + " is larger than " + std::to_string(kMaxParamsFileBytes) + " bytes";
  if (static_cast<uint64_t>(status.st_size) > kMaxParamsFileBytes) {
    throw ParamsFileRefused(too_large);
  }
  // Read to the end, whatever the size said: a byte past the bound refuses.
  std::string text(kMaxParamsFileBytes + 1, '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(fd, &text[filled], text.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throw ParamsFileRefused("params file " + path + " cannot be read: " + std::strerror(errno));
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<size_t>(got);
  }
  if (filled > kMaxParamsFileBytes) {
    throw ParamsFileRefused(too_large);
  }
  text.resize(filled);
  return text;
}

/// A params file as the program read it.
struct ParamsFileText
{
  std::string path;  ///< as the command line gives it
  std::string text;
  YAML::Node root;   ///< the text parsed; null when it is no YAML (ROS 2 refuses it)
  std::string copy;  ///< the path under which ROS 2 reads the same text
};

/// Every params file of a command line, read once; their copies live as
/// long as this object.
class ParamsFiles
{
public:
  ParamsFiles() = default;

  /// Reads each params file that `arguments` name (once, however often
  /// named). Throws ParamsFileRefused for a file that cannot be read, and
  /// std::runtime_error when no copy can be made.
  explicit ParamsFiles(const std::vector<std::string> & arguments)
  {
    for (const std::string & path : ros_arguments_seen(arguments).params_files) {
      if (find(path) != nullptr) {
        continue;
      }
      ParamsFileText file;
      file.path = path;
      file.text = read_params_file(path);
      try {
        file.root = YAML::Load(file.text);
      } catch (const YAML::Exception &) {
        file.root = YAML::Node();
      }
      file.copy = sealed_copy(file.text);
      files_.push_back(std::move(file));
    }
  }

  ~ParamsFiles()
  {
    for (const int fd : copies_) {
      ::close(fd);
    }
  }

  ParamsFiles(const ParamsFiles &) = delete;
  ParamsFiles & operator=(const ParamsFiles &) = delete;

  const std::vector<ParamsFileText> & files() const {return files_;}

  /// The file read for `path` as the command line gives it; null if none.
  const ParamsFileText * find(const std::string & path) const
  {
    for (const ParamsFileText & file : files_) {
      if (file.path == path) {
        return &file;
      }
    }
    return nullptr;
  }

  /// `arguments` with each params file replaced by its copy.
  std::vector<std::string> with_copies(std::vector<std::string> arguments) const
  {
    for (const size_t at : ros_arguments_seen(arguments).params_file_at) {
      if (const ParamsFileText * file = find(arguments[at])) {
        arguments[at] = file->copy;
      }
    }
    return arguments;
  }

  /// `text` (a ROS 2 error) with each copy named as the file it copies.
  std::string as_given(std::string text) const
  {
    for (const ParamsFileText & file : files_) {
      for (auto at = text.find(file.copy); at != std::string::npos; at = text.find(file.copy, at)) {
        const size_t end = at + file.copy.size();
        // "/proc/self/fd/5" is no part of "/proc/self/fd/57".
        if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
          at = end;
          continue;
        }
        text.replace(at, file.copy.size(), file.path);
        at += file.path.size();
      }
    }
    return text;
  }

private:
  /// An in-memory file holding `text` that nothing can change any more.
  std::string sealed_copy(const std::string & text)
  {
    const int fd = ::memfd_create("params_file", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
      throw std::runtime_error(
              std::string("cannot keep a params file in memory: ") + std::strerror(errno));
    }
    copies_.push_back(fd);
    size_t written = 0;
    while (written < text.size()) {
      const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        throw std::runtime_error(
                std::string("cannot keep a params file in memory: ") + std::strerror(errno));
      }
      written += static_cast<size_t>(put);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return "/proc/self/fd/" + std::to_string(fd);
  }

  std::vector<ParamsFileText> files_;
  std::vector<int> copies_;
};

}  // namespace velmarin_can_bridge::programs

#endif  // VELMARIN_PROGRAMS_PARAMS_FILES_HPP_
