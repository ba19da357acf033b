// Program download slave of a simulated board (CiA 302-3): the objects a master's
// boot process uses to replace the board's firmware.
//
// 0x1F50:1 program data (DOMAIN, wo), 0x1F51:1 program control (UNSIGNED8, rw;
// read 0 stopped / 1 started; write 0 stop, 1 start, 2 reset, 3 clear), 0x1F56:1
// program software identification (UNSIGNED32, ro), 0x1F57:1 flash status
// identification (UNSIGNED32, ro: bit 0 busy, bits 1-7 error: 0 none, 1 no valid
// program, 3 data format error, 4 flash not cleared before write).
//
// Program data and clear are accepted only while the program is stopped (else
// 0x08000022); data before a clear is refused (0x08000020, flash status 4). A
// downloaded image is checked by `software_id_of`; the board's default reads the
// firmware information block (magic 0x4F544149 at offset 512, non-zero image id
// at 548). Start with a valid program, or reset, restarts the node (boot-up); the
// software identification is kept across resets like flash contents.
// Stopping the program also reports the boot loader in the identity's program
// mode entry when one is given (1 boot loader, 2 application).
//
// Not thread-safe: the owning SlaveNode serialises all access.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "velmarin_sim/object_dictionary.hpp"

namespace velmarin_can_bridge::sim
{

/// The software id of a firmware image, or nothing when its format is not valid.
using SoftwareIdReader = std::function<std::optional<uint32_t>(const std::vector<uint8_t> &)>;

/// The robot boards' firmware information block (".fw_info").
std::optional<uint32_t> firmware_info_image_id(const std::vector<uint8_t> & image);

struct ProgramDownloadOptions
{
  uint32_t software_id = 1;  ///< power-on 0x1F56:1
  size_t max_image_size = 1024 * 1024;
  SoftwareIdReader software_id_of = firmware_info_image_id;
  /// Identity entry reporting boot loader (1) or application (2), if any.
  std::optional<std::pair<uint16_t, uint8_t>> program_mode_entry;
};

class ProgramDownload
{
public:
  /// Program control values.
  static constexpr uint8_t kStop = 0;
  static constexpr uint8_t kStart = 1;
  static constexpr uint8_t kReset = 2;
  static constexpr uint8_t kClear = 3;

  ProgramDownload(ObjectDictionary & od, ProgramDownloadOptions options,
    std::function<void()> request_restart);

  static ObjectTable objects(const ProgramDownloadOptions & options);
  /// Installs validators and observers; the objects must exist.
  void attach();
  /// After a reset: the program runs again.
  void reset();
  /// The last image accepted (empty after a clear).
  const std::vector<uint8_t> & image() const { return image_; }

private:
  uint32_t on_control(uint8_t command);
  uint32_t on_data(const std::vector<uint8_t> & data);
  void set_flash_status(uint8_t error, bool busy = false);
  void set_program_mode(uint8_t mode);

  ObjectDictionary & od_;
  ProgramDownloadOptions options_;
  std::function<void()> request_restart_;
  bool stopped_ = false;
  bool cleared_ = false;
  bool valid_program_ = true;
  std::vector<uint8_t> image_;
};

}  // namespace velmarin_can_bridge::sim
