// Locates and verifies a board's firmware image before an OTA download.
#pragma once

#include <velmarin_can_bridge/common/types.hpp>

#include <cstdint>
#include <functional>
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
/// ".md5" file (named after the image the manifest's name leads to) unless
/// the board's `verify_md5` is false. The folder is found and opened once,
/// and every file (manifest, digest file, image) is opened once below that
/// opening, without blocking; links are followed only while they stay
/// inside the folder. Every check is made on what was opened: a file must be
/// a regular file, the paths reported are where the files were found, and
/// what was read is what is parsed, compared and returned. A name read from
/// the manifest is checked as the bytes that are opened (no control
/// character, NUL included). The manifest and the digest file may hold
/// 64 KiB at most, the image no more than the board's application slot
/// (checked before it is read; a slot of 0 sets no limit).
///
/// Stateless; `resolve` may run on several threads at once. Every failure
/// is a result with its message, a folder that cannot be looked up (a loop of
/// links, a path too long, no permission) too; only memory exhaustion throws.
class FirmwarePackageResolver
{
public:
  FirmwarePackageResult resolve(const BoardConfig & board) const;
};

/// What FirmwarePackageResolver::resolve does; `folder_opened`, when set,
/// runs once the package folder is open and before anything in it is read,
/// so that tests can change the disk at that moment.
FirmwarePackageResult resolve_firmware_package(
  const BoardConfig & board, const std::function<void()> & folder_opened);

}  // namespace velmarin_can_bridge
