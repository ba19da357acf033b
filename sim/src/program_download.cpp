/*
 * Simulates program download through the program data, program control, software id and flash
 * status objects. Remote writes reach it through the validators that attach() registers: control
 * commands stop, clear, start or reset the program, and a data write, accepted only while stopped
 * and after a clear, begins a flash that step() completes once flash_time has passed. The flags
 * valid_program_, cleared_, stopped_ and flashing_ decide which commands are allowed, and reset()
 * derives the running state again. Control values and statuses are written with set_default, so
 * dictionary resets keep them.
 */
#include "velmarin_sim/program_download.hpp"

#include "velmarin_sim/sdo_abort.hpp"

#include <utility>

namespace velmarin_can_bridge::sim
{

namespace
{
constexpr uint16_t kProgramData = 0x1F50;
constexpr uint16_t kProgramControl = 0x1F51;
constexpr uint16_t kSoftwareId = 0x1F56;
constexpr uint16_t kFlashStatus = 0x1F57;

constexpr uint8_t kNoError = 0;
constexpr uint8_t kNoValidProgram = 1;
constexpr uint8_t kDataFormatError = 3;
constexpr uint8_t kNotCleared = 4;


constexpr size_t kInfoOffset = 512;
constexpr size_t kInfoIdOffset = 548;
constexpr size_t kInfoEnd = 552;
constexpr uint32_t kInfoMagic = 0x4F544149;
}  // namespace

std::optional<uint32_t> firmware_info_image_id(const std::vector<uint8_t> & image)
{
  // The image must hold an info block at byte 512 that starts with kInfoMagic; the id is read from
  // byte 548, and a zero id counts as none.
  if (image.size() < kInfoEnd ||
    from_le_bytes(image.data() + kInfoOffset, 4) != kInfoMagic)
  {
    return std::nullopt;
  }
  const auto id = static_cast<uint32_t>(from_le_bytes(image.data() + kInfoIdOffset, 4));
  return id != 0 ? std::optional<uint32_t>(id) : std::nullopt;
}

ProgramDownload::ProgramDownload(ObjectDictionary & od, ProgramDownloadOptions options,
  std::function<void()> request_restart)
: od_(od), options_(std::move(options)), request_restart_(std::move(request_restart))
{
}

ObjectTable ProgramDownload::objects(const ProgramDownloadOptions & options)
{
  using A = Access;
  using T = DataType;
  ObjectSpec data = ObjectSpec::domain(kProgramData, 1, A::WriteOnly, {}, "program data");
  // The capacity of program data is the largest image a write may deliver.
  data.capacity = options.max_image_size;
  return {
    ObjectSpec::integer(kProgramData, 0, T::Unsigned8, A::Const, 1, "highest sub-index"),
    data,
    ObjectSpec::integer(kProgramControl, 0, T::Unsigned8, A::Const, 1, "highest sub-index"),
    ObjectSpec::integer(kProgramControl, 1, T::Unsigned8, A::ReadWrite, kStart,
      "program control"),
    ObjectSpec::integer(kSoftwareId, 0, T::Unsigned8, A::Const, 1, "highest sub-index"),
    ObjectSpec::integer(kSoftwareId, 1, T::Unsigned32, A::ReadOnly, options.software_id,
      "program software identification"),
    ObjectSpec::integer(kFlashStatus, 0, T::Unsigned8, A::Const, 1, "highest sub-index"),
    ObjectSpec::integer(kFlashStatus, 1, T::Unsigned32, A::ReadOnly, 0,
      "flash status identification"),
  };
}

void ProgramDownload::attach()
{
  // The validators capture this, so this object must outlive the dictionary's use of them; an
  // empty control write is passed on as 0xFF.
  od_.add_validator(kProgramControl, [this](uint16_t, uint8_t, const std::vector<uint8_t> & d) {
      return on_control(d.empty() ? 0xFF : d[0]);
    });
  od_.add_validator(kProgramData, [this](uint16_t, uint8_t, const std::vector<uint8_t> & d) {
      return on_data(d);
    });
}

void ProgramDownload::reset()
{
  // Without a valid program the board stays in its boot loader.
  stopped_ = !valid_program_ || std::exchange(stay_in_boot_loader_, false);
  flashing_ = false;
  flash_started_.reset();
  if (valid_program_) {
    // A valid program must be cleared again before new data is accepted; without one, an earlier
    // clear stays in effect.
    cleared_ = false;
  }
  od_.set_default(kProgramControl, 1, {stopped_ ? kStop : kStart});
  set_program_mode(stopped_ ? 1 : 2);
}

uint32_t ProgramDownload::on_control(uint8_t command)
{
  switch (command) {
    case kStop: {
      const bool was_running = !stopped_;
      stopped_ = true;
      od_.set_default(kProgramControl, 1, {kStop});
      set_program_mode(1);
      // Only a stop that halts a running program triggers the reboot, and the following reset
      // keeps the node in its boot loader.
      if (options_.reboot_on_stop && was_running) {
        stay_in_boot_loader_ = true;
        request_restart_();
      }
      return sdo_abort::kNone;
    }
    case kClear:
      // Clearing needs a stopped, idle node; it drops the image and resets the reported software
      // id to zero.
      if (!stopped_ || flashing_) {
        return sdo_abort::kDeviceState;
      }
      image_.clear();
      cleared_ = true;
      valid_program_ = false;
      od_.set_default(kSoftwareId, 1, to_le_bytes(0, 4));
      set_flash_status(kNoError);
      return sdo_abort::kNone;
    case kStart:
      if (flashing_) {
        return sdo_abort::kDeviceState;
      }
      if (!valid_program_) {
        set_flash_status(kNoValidProgram);
        return sdo_abort::kDeviceState;
      }
      od_.set_default(kProgramControl, 1, {kStart});
      // stopped_ is left unchanged here; only reset() recomputes it.
      request_restart_();
      return sdo_abort::kNone;
    case kReset:
      request_restart_();
      return sdo_abort::kNone;
    default:
      return sdo_abort::kValueRange;
  }
}

uint32_t ProgramDownload::on_data(const std::vector<uint8_t> & data)
{
  if (!stopped_ || flashing_) {
    return sdo_abort::kDeviceState;
  }
  if (!cleared_) {
    set_flash_status(kNotCleared);
    return sdo_abort::kCannotStore;
  }
  image_ = data;
  cleared_ = false;
  flashing_ = true;
  flash_started_.reset();
  // The busy bit stays set in flash status until finish_flash runs.
  set_flash_status(kNoError, true);
  // A flash_time of zero or less finishes the flash within the same write.
  if (options_.flash_time.count() <= 0) {
    finish_flash();
  }
  return sdo_abort::kNone;
}

void ProgramDownload::step(TimePoint now)
{
  if (!flashing_) {
    return;
  }
  // The flash clock starts at the first step after the data write, not at the write itself.
  if (!flash_started_) {
    flash_started_ = now;
  }
  if (now - *flash_started_ >= options_.flash_time) {
    finish_flash();
  }
}

void ProgramDownload::finish_flash()
{
  flashing_ = false;
  const auto id = options_.software_id_of(image_);
  if (options_.flash_error != 0 || !id) {
    // Nothing usable was written: the flash counts as cleared.
    image_.clear();
    cleared_ = true;
    set_flash_status(options_.flash_error != 0 ? options_.flash_error : kDataFormatError);
    return;
  }
  valid_program_ = true;
  // reported_software_id, when set, replaces the id found in the image.
  od_.set_default(kSoftwareId, 1, to_le_bytes(options_.reported_software_id.value_or(*id), 4));
  set_flash_status(kNoError);
}

void ProgramDownload::set_flash_status(uint8_t error, bool busy)
{
  // The error code sits above a busy bit: error 3 while idle gives 6, and no error while busy
  // gives 1.
  od_.set_default(kFlashStatus, 1, to_le_bytes((uint32_t{error} << 1) | (busy ? 1U : 0U), 4));
}

void ProgramDownload::set_program_mode(uint8_t mode)
{
  if (options_.program_mode_entry) {
    const auto [index, sub] = *options_.program_mode_entry;
    // The mode entry is optional; nothing is written if the configured address is absent.
    if (od_.contains(index, sub)) {
      od_.set_default(index, sub, {mode});
    }
  }
}

}  // namespace velmarin_can_bridge::sim
