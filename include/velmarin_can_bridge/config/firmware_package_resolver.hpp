// Locates and verifies a board's firmware image before an OTA download.
#pragma once

#include <velmarin_can_bridge/common/types.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace velmarin_can_bridge
{

struct FirmwarePackageResult
{
  bool ok = false;         ///< resolved and, if the board asks for it, verified
  std::string image_path;  ///< canonical absolute image path on success, else empty
  std::string message;     ///< "OTA firmware package resolved" or what went wrong
  /// On success, the image's bytes, read once from the file that was checked
  /// (and hashed, where the board asks for it): download these, never the
  /// file again.
  std::vector<uint8_t> image;
};

/// Resolves the firmware package of a board: the version manifest inside the
/// package directory names a ".bin" image, which is checked against its
/// ".md5" file unless the board's `verify_md5` is false. Every file touched
/// must lie inside the package directory once symbolic links are resolved.
/// Each file (manifest, digest file, image) is opened once, below one
/// opening of the folder, without blocking and without following a link;
/// it must be a regular file, judged on what was opened, and what was read
/// is what is parsed, compared and returned. The manifest and the digest
/// file may hold 64 KiB at most, the image no more than the board's
/// application slot (checked before it is read; a slot of 0 sets no limit).
///
/// Stateless; `resolve` may run on several threads at once. Expected failures
/// are results; a file-system error other than absence (e.g. a permission
/// error on a path component) is thrown as std::filesystem::filesystem_error.
class FirmwarePackageResolver
{
public:
  FirmwarePackageResult resolve(const BoardConfig & board) const;
};

}  // namespace velmarin_can_bridge
