// Reads a firmware image from disk exactly once, so that the bytes that are
// checked are the bytes that are downloaded.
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

}  // namespace velmarin_can_bridge
