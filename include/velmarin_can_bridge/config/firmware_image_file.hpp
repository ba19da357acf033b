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
    Changed,         ///< the file's size or time stamps moved while it was read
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

/// A package folder, opened once: its files are read below that opening, so
/// a folder renamed or replaced meanwhile changes nothing for them.
class FirmwarePackageFolder
{
public:
  /// Opens the folder `path`; `is_open` and `error` tell how that went.
  explicit FirmwarePackageFolder(const std::string & path);
  ~FirmwarePackageFolder();
  FirmwarePackageFolder(const FirmwarePackageFolder &) = delete;
  FirmwarePackageFolder & operator=(const FirmwarePackageFolder &) = delete;

  bool is_open() const {return fd >= 0;}
  /// The errno of a failed opening, else 0.
  int error() const {return open_error;}

  /// Reads `relative` (a path inside the folder: no leading '/', no "..") as
  /// read_firmware_image reads a path, but opens each of its components
  /// without following a link: a link on the way, or one renamed into a
  /// component's place meanwhile, is CannotOpen, and nothing outside the
  /// folder is ever opened.
  FirmwareImageRead read(const std::string & relative, uint64_t max_bytes) const;

private:
  int fd;
  int open_error = 0;
};

}  // namespace velmarin_can_bridge
