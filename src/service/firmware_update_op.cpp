// Checks of board, package and image, the node reservation and the hand-over
// to the program download client.
#include "velmarin_can_bridge/service/firmware_update_op.hpp"

#include <ament_index_cpp/get_package_share_directory.hpp>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "velmarin_can_bridge/config/firmware_package_resolver.hpp"

namespace velmarin_can_bridge
{
namespace
{

namespace fs = std::filesystem;

constexpr int64_t kTimeoutMs = 300000;
constexpr auto kSdoTimeout = std::chrono::milliseconds(6000);

// The image's information block (".fw_info").
constexpr size_t kInfoMagicOffset = 512;
constexpr size_t kInfoImageIdOffset = 548;
constexpr size_t kInfoEnd = 552;
constexpr uint32_t kInfoMagic = 0x4F544149;

struct Image
{
  uint32_t id = 0;
  std::string error;  ///< empty when the image may be downloaded
};

uint32_t read_le32(const std::vector<uint8_t> & bytes, size_t offset)
{
  return static_cast<uint32_t>(bytes[offset]) |
         static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

/// Checks the bytes the resolver read (and verified) against the slot and
/// the information block.
Image check_image(const std::vector<uint8_t> & bytes, uint64_t slot_size)
{
  Image image;
  if (bytes.empty()) {
    image.error = "Firmware image is empty";
  } else if (bytes.size() > slot_size) {
    image.error = "Firmware image exceeds the target application slot";
  } else if (bytes.size() < kInfoEnd) {
    image.error = "Firmware image has no complete .fw_info block";
  } else if (read_le32(bytes, kInfoMagicOffset) != kInfoMagic) {
    image.error = "Firmware image has an invalid .fw_info magic";
  } else {
    image.id = read_le32(bytes, kInfoImageIdOffset);
    if (image.id == 0) {
      image.error = "Firmware image has a zero OTA image ID";
    }
  }
  return image;
}

std::string utc_text(std::chrono::system_clock::time_point when)
{
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

/// Runs its action when it goes: an admission ticket.
class RunOnRelease
{
public:
  explicit RunOnRelease(std::function<void()> action_in) : action(std::move(action_in)) {}
  ~RunOnRelease() {action();}
  RunOnRelease(const RunOnRelease &) = delete;
  RunOnRelease & operator=(const RunOnRelease &) = delete;

private:
  std::function<void()> action;
};

std::string cancelled(const std::string & board)
{
  return "firmware_update of " + board + " cancelled: the program is stopping";
}

std::string hex8(uint32_t value)
{
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

ActionResult update_failure(std::string message)
{
  ActionResult result;
  result.message = std::move(message);
  return result;
}

}  // namespace

/// The boards with an admitted update: when each was asked for, and whether
/// its run has begun.
class FirmwareUpdateOp::Updates
{
public:
  /// The refusal when the board has an update already; otherwise the board
  /// is taken and the text is empty.
  std::string take(const std::string & board)
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto [entry, taken] = boards.try_emplace(board, Entry{std::chrono::system_clock::now()});
    if (taken) {
      return {};
    }
    return "firmware_update of " + board + " refused: an update of " + board + " is already " +
           (entry->second.running ? "running" : "waiting") + " (requested at " +
           utc_text(entry->second.requested_at) + ")";
  }

  void mark_running(const std::string & board)
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto entry = boards.find(board);
    if (entry != boards.end()) {
      entry->second.running = true;
    }
  }

  void release(const std::string & board) noexcept
  {
    std::lock_guard<std::mutex> lock(mutex);
    boards.erase(board);
  }

private:
  struct Entry
  {
    std::chrono::system_clock::time_point requested_at;
    bool running = false;
  };

  std::mutex mutex;
  std::map<std::string, Entry> boards;
};

FirmwareUpdateOp::FirmwareUpdateOp(
  CanOpenNodeManager & manager_in, const ConfigLoader & config_in, ICia3023OtaClient & client_in)
: manager(manager_in), config(config_in), client(client_in), updates(std::make_shared<Updates>())
{
}

IComplexOperation::Admission FirmwareUpdateOp::admit(const OperationRequest & request)
{
  Admission admission;
  const std::string & board = request.board_name;
  if (board.empty()) {
    return admission;  // execute() refuses it with its own text
  }
  admission.refusal = updates->take(board);
  if (admission.refusal.empty()) {
    // The board is free again once the service drops the ticket.
    admission.ticket = std::make_shared<RunOnRelease>(
      [registry = updates, board] {registry->release(board);});
  }
  return admission;
}

std::string FirmwareUpdateOp::name()
{
  return "firmware_update";
}

int64_t FirmwareUpdateOp::timeout_ms()
{
  return kTimeoutMs;
}

const BoardConfig * FirmwareUpdateOp::board_config_of(const std::string & board) const
{
  // Boards of several hardware versions share a name: the configuration the
  // node was matched to is the one whose image fits it.
  if (const auto node_id = manager.find_node_id_by_board(board)) {
    if (const auto node = manager.get_node(*node_id)) {
      if (const BoardConfig * matched = node->board_config()) {
        return matched;
      }
    }
  }
  return config.get_board_config_by_name(board);
}

std::vector<std::string> FirmwareUpdateOp::resource_keys(const OperationRequest & request) const
{
  const std::string & board = request.board_name;
  if (board.empty()) {
    // Nothing to lock: execute() refuses the request with its own text, which
    // a key of no board would otherwise hide behind "Board not registered".
    return {};
  }
  std::vector<std::string> keys{board + "/__board__"};
  const BoardConfig * board_config = board_config_of(board);
  if (board_config == nullptr) {
    return keys;
  }
  for (const auto & [device, operations] : board_config->operations) {
    const auto od = board_config->device_od_map.find(device);
    const uint16_t od_base = od == board_config->device_od_map.end() ? 0 : od->second.od_base;
    for (const auto & entry : operations) {
      const std::string key = resolve_resource_key(entry.second, od_base, &board_config->pdo_configs);
      if (!key.empty()) {
        keys.push_back(board + "/" + key);
      }
    }
  }
  return keys;
}

bool FirmwareUpdateOp::takes_board_alone(const OperationRequest & request) const
{
  return !request.board_name.empty();
}

ActionResult FirmwareUpdateOp::execute(OperationContext & context, const OperationRequest & request)
{
  const std::string & board = request.board_name;
  if (board.empty()) {
    return update_failure("Firmware update requires a board name");
  }
  updates->mark_running(board);
  if (context.stop_requested()) {
    return update_failure(cancelled(board));
  }
  if (!request.payload.empty()) {
    return update_failure("Firmware update does not accept payload; firmware is selected by board name");
  }
  const BoardConfig * board_config = board_config_of(board);
  if (board_config == nullptr) {
    return update_failure("OTA board profile is not configured: " + board);
  }
  if (!board_config->ota) {
    return update_failure("CiA 302-3 OTA profile is not configured for board: " + board);
  }
  const OtaConfig & ota = *board_config->ota;
  if (ota.application_slot_size == 0) {
    return update_failure("OTA application slot size is not configured for board: " + board);
  }
  // A date and a time make the download's boot compare them with the board's
  // 0x1020; with one of them only, it would silently not.
  const bool half_dated = (ota.configuration_date == 0) != (ota.configuration_time == 0);
  if (half_dated || ota.assignment == 0) {
    return update_failure("OTA configuration date/time/assignment is not configured for board: " + board);
  }
  const FirmwarePackageResult package = FirmwarePackageResolver().resolve(*board_config);
  if (!package.ok) {
    return update_failure(package.message);
  }
  const auto node_id = manager.find_node_id_by_board(board);
  if (!node_id) {
    return update_failure("Board is not online: " + board);
  }
  const std::vector<uint8_t> & bytes = package.image;
  const Image image = check_image(bytes, ota.application_slot_size);
  if (!image.error.empty()) {
    return update_failure(image.error);
  }
  if (after_image_check) {
    after_image_check();
  }

  // Held until the run returns, whichever way it returns.
  std::optional<CanOpenNodeManager::OtaSessionLease> lease =
    manager.acquire_ota_session(*node_id);
  if (!lease) {
    return update_failure("An OTA session is already active for node " + std::to_string(*node_id));
  }
  // The reservation of an emergency source board stops the robot for the
  // download; the answer says so.
  const bool held_during_download = manager.robot_stop_in_force();
  if (config.ota_master_node_id < 1 || config.ota_master_node_id > 127) {
    return update_failure("OTA master CANopen node ID must be in range 1..127");
  }
  if (config.ota_master_node_id == *node_id) {
    return update_failure("OTA master CANopen node ID conflicts with target node " +
             std::to_string(*node_id));
  }
  if (config.ota_master_eds.empty()) {
    return update_failure("OTA master EDS path is not configured");
  }
  fs::path eds_path(config.ota_master_eds);
  if (!eds_path.is_absolute()) {
    try {
      eds_path = fs::path(ament_index_cpp::get_package_share_directory("velmarin_can_bridge")) /
        "config" / eds_path;
    } catch (const std::exception & e) {
      return update_failure(std::string("Cannot resolve OTA master EDS: ") + e.what());
    }
  }
  if (!fs::is_regular_file(eds_path)) {
    return update_failure("OTA master EDS is missing: " + eds_path.string());
  }
  // The checks took time: a stop asked for meanwhile begins no download.
  if (context.stop_requested()) {
    return update_failure(cancelled(board));
  }

  Cia3023OtaRequest download;
  download.can_interface = config.can_device;
  download.master_eds_path = eds_path.string();
  download.target_node_id = *node_id;
  download.master_node_id = static_cast<uint8_t>(config.ota_master_node_id);
  download.configuration_date = ota.configuration_date;
  download.configuration_time = ota.configuration_time;
  download.assignment = ota.assignment;
  download.sdo_timeout_ms = kSdoTimeout;
  download.timeout_s = download_limit;
  download.image = &bytes;
  download.image_id = image.id;
  download.cancelled = [&context] {return context.stop_requested();};
  const Cia3023OtaResult outcome = client.run(download);

  const std::string summary = "node=" + std::to_string(*node_id) + " bytes=" +
    std::to_string(bytes.size()) + " image_id=" + hex8(image.id);
  ActionResult result;
  result.success = outcome.success;
  result.message = (outcome.success ? "Firmware OTA completed (" : "Firmware OTA failed (") +
    summary + "): " + outcome.message +
    (held_during_download ? "; the robot's emergency stop held every board during the download" :
    "");
  // A failed download may have left the board in its boot loader: it is
  // in Error, under the lease still, before anything else can reach it.
  manager.record_ota_outcome(*node_id, outcome.success, result.message);
  // Whichever way the download ended, the board is brought up again
  // (configured, its input read, started or held) once the reservation no
  // longer shields it: the new program starts with its default settings,
  // and a failed one may have restarted the old.
  lease.reset();
  switch (manager.configure_after_download(*node_id)) {
    case CanOpenNodeManager::StartOutcome::Started:
      break;
    case CanOpenNodeManager::StartOutcome::Held:
      // The stop may be the software stop, which waits for the recover, or a
      // source's loss (the other source board updated meanwhile, say), which
      // its board's released reading ends by itself.
      result.message += "; node configured again and held by the robot's emergency stop " +
        (stop_release_text ? stop_release_text() : std::string("until the robot is recovered"));
      break;
    case CanOpenNodeManager::StartOutcome::Failed:
      // A stopping program runs no rescan: its next start takes the board up.
      result.message += context.stop_requested() ?
        "; node not configured again: the program is stopping; its next start configures the "
        "board" :
        "; node reconfiguration failed, retried at the next rescan";
      break;
  }
  return result;
}

}  // namespace velmarin_can_bridge
