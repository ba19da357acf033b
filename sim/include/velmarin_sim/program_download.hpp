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
// downloaded image is then flashed: the flash status is busy for `flash_time`,
// then the image is checked by `software_id_of` (the board's default reads the
// firmware information block: magic 0x4F544149 at offset 512, non-zero image id
// at 548) and installed (0x1F56 := its id) or refused (flash status 3). Start
// with a valid program, or reset, restarts the node (boot-up, communication
// objects and PDO mappings back to their defaults); the software
// identification is kept across resets like flash contents.
// Stopping the program also reports the boot loader in the identity's program
// mode entry when one is given (1 boot loader, 2 application).
//
// Not thread-safe: the owning SlaveNode serialises all access.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "velmarin_sim/frame.hpp"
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

  // Knobs for tests.
  /// How long the flash status stays busy after the program data.
  std::chrono::milliseconds flash_time{0};
  /// Flash error (1..127) reported once the flash is over instead of
  /// installing the image; 0: none.
  uint8_t flash_error = 0;
  /// Installed software identification reported instead of the image's.
  std::optional<uint32_t> reported_software_id;
  /// Stopping the program reboots the board into its boot loader.
  bool reboot_on_stop = false;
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
  /// Lets time pass (the flash).
  void step(TimePoint now);
  /// The last image accepted (empty after a clear).
  const std::vector<uint8_t> & image() const { return image_; }

private:
  uint32_t on_control(uint8_t command);
  uint32_t on_data(const std::vector<uint8_t> & data);
  void finish_flash();
  void set_flash_status(uint8_t error, bool busy = false);
  void set_program_mode(uint8_t mode);

  ObjectDictionary & od_;
  ProgramDownloadOptions options_;
  std::function<void()> request_restart_;
  bool stopped_ = false;
  bool cleared_ = false;
  bool valid_program_ = true;
  bool stay_in_boot_loader_ = false;
  bool flashing_ = false;
  std::optional<TimePoint> flash_started_;
  std::vector<uint8_t> image_;
};

}  // namespace velmarin_can_bridge::sim
