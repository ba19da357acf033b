// Locates and verifies a board's firmware image before an OTA download.
#pragma once

#include <velmarin_can_bridge/common/types.hpp>

#include <string>

namespace velmarin_can_bridge
{

struct FirmwarePackageResult
{
  bool ok = false;         ///< resolved and, if the board asks for it, verified
  std::string image_path;  ///< canonical absolute image path on success, else empty
  std::string message;     ///< "OTA firmware package resolved" or what went wrong
};

/// Resolves the firmware package of a board: the version manifest inside the
/// package directory names a ".bin" image, which is checked against its
/// ".md5" file unless the board's `verify_md5` is false. Every file touched
/// must lie inside the package directory once symbolic links are resolved.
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
