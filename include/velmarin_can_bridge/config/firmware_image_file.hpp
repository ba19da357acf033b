// Reads the files of a firmware package from disk exactly once, so that the
// bytes that are checked are the bytes that are used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmarin_can_bridge
{

struct FirmwareImageRead
{
  enum class Outcome
  {
    Read,            ///< `bytes` holds the whole file
    CannotOpen,      ///< open() failed (missing, no permission, a link in its place)
    NotRegularFile,  ///< a FIFO, device, socket or directory in the image's place
    TooLarge,        ///< larger than the limit; nothing was read
    CannotRead,      ///< a read failed or ended before the file's size
    Changed,         ///< the file was replaced, or its size or time stamps moved, meanwhile
  };

  Outcome outcome = Outcome::CannotOpen;
  std::vector<uint8_t> bytes;  ///< empty unless `outcome` is Read
};

/// Opens `path` without following a final symbolic link and without
/// blocking (a FIFO is refused, never waited on), checks that it is a regular
/// file of at most `max_bytes` before anything is allocated, and reads it
/// whole. A file that is written while it is read is refused, never returned
/// in part. Expected failures are outcomes; only memory exhaustion throws.
FirmwareImageRead read_firmware_image(const std::string & path, uint64_t max_bytes);

/// A file of a package folder, looked up below the folder's opening and,
/// when it is a regular file, opened there: reading it reads what the
/// lookup found, whatever is renamed into its place afterwards.
class FirmwarePackageFile
{
public:
  enum class Place
  {
    Inside,      ///< found in the folder; `path` and `relative` say where
    Missing,     ///< nothing by that name, or a link to nothing
    Outside,     ///< a link leads out of the folder (even one that comes back)
    Unresolved,  ///< cannot be looked up (a loop of links, a name too long): see `error`
  };

  FirmwarePackageFile() = default;
  ~FirmwarePackageFile();
  FirmwarePackageFile(FirmwarePackageFile && other) noexcept;
  FirmwarePackageFile & operator=(FirmwarePackageFile && other) noexcept;
  FirmwarePackageFile(const FirmwarePackageFile &) = delete;
  FirmwarePackageFile & operator=(const FirmwarePackageFile &) = delete;

  Place place() const {return where;}
  /// The errno that left the name Unresolved, else 0.
  int error() const {return lookup_error;}
  /// Inside: the file's path, links resolved: the folder's path joined with `relative`.
  const std::string & path() const {return full_path;}
  /// Inside: the file's path below the folder, links resolved.
  const std::string & relative() const {return relative_path;}
  /// Inside: whether the file found is a regular file (judged on what was
  /// opened: a FIFO or a device is never opened for reading).
  bool regular() const {return is_regular;}

  /// Reads the file found whole, as read_firmware_image reads a path: NotRegularFile
  /// unless it is a regular file, CannotOpen when it could not be opened for reading.
  FirmwareImageRead read(uint64_t max_bytes) const;

private:
  friend class FirmwarePackageFolder;

  Place where = Place::Missing;
  int lookup_error = 0;
  std::string full_path;
  std::string relative_path;
  bool is_regular = false;
  FirmwareImageRead::Outcome opening = FirmwareImageRead::Outcome::CannotOpen;
  int fd = -1;
};

/// A package folder, found and opened once: its path is resolved one
/// component at a time, each opened below the one before without the
/// kernel following a link, so the path it reports names exactly the folder
/// that was opened. Its files are looked up below that opening: a folder
/// renamed or replaced meanwhile changes nothing for them.
class FirmwarePackageFolder
{
public:
  /// Finds and opens the folder `path` (absolute; links on the way are
  /// followed, as the kernel follows them); `is_open` and `error` tell how
  /// that went.
  explicit FirmwarePackageFolder(const std::string & path);
  ~FirmwarePackageFolder();
  FirmwarePackageFolder(const FirmwarePackageFolder &) = delete;
  FirmwarePackageFolder & operator=(const FirmwarePackageFolder &) = delete;

  bool is_open() const {return fd >= 0;}
  /// The errno of a failed opening (ENOENT or ENOTDIR: there is no such
  /// folder), else 0.
  int error() const {return open_error;}
  /// The folder's absolute path, every link on the way resolved, as it was
  /// when it was opened.
  const std::string & path() const {return folder_path;}

  /// Looks `relative` (a path below the folder) up below the opened folder.
  /// Links are followed while they stay inside it: a link that climbs out of
  /// the folder, or names by an absolute path anything but the folder's own
  /// path, is Outside. Nothing outside the folder is ever opened.
  FirmwarePackageFile open(const std::string & relative) const;

private:
  int fd = -1;
  int open_error = 0;
  std::string folder_path;
  std::vector<std::string> folder_names;  ///< the components of `folder_path`
};

}  // namespace velmarin_can_bridge
