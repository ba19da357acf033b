// Checks of board, package and image, the node reservation and the hand-over
// to the program download client.
#include "velmarin_can_bridge/service/firmware_update_op.hpp"

#include <ament_index_cpp/get_package_share_directory.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  std::vector<uint8_t> bytes;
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

Image read_image(const std::string & path, uint64_t slot_size)
{
  Image image;
  if (path.empty()) {
    image.error = "Firmware path is empty";
    return image;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    image.error = "Cannot open firmware image: " + path;
    return image;
  }
  image.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (image.bytes.empty()) {
    image.error = "Firmware image is empty";
  } else if (image.bytes.size() > slot_size) {
    image.error = "Firmware image exceeds the target application slot";
  } else if (image.bytes.size() < kInfoEnd) {
    image.error = "Firmware image has no complete .fw_info block";
  } else if (read_le32(image.bytes, kInfoMagicOffset) != kInfoMagic) {
    image.error = "Firmware image has an invalid .fw_info magic";
  } else {
    image.id = read_le32(image.bytes, kInfoImageIdOffset);
    if (image.id == 0) {
      image.error = "Firmware image has a zero OTA image ID";
    }
  }
  return image;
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

FirmwareUpdateOp::FirmwareUpdateOp(
  CanOpenNodeManager & manager_in, const ConfigLoader & config_in, ICia3023OtaClient & client_in)
: manager(manager_in), config(config_in), client(client_in)
{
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

ActionResult FirmwareUpdateOp::execute(OperationContext & context, const OperationRequest & request)
{
  (void)context;
  const std::string & board = request.board_name;
  if (board.empty()) {
    return update_failure("Firmware update requires a board name");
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
  const Image image = read_image(package.image_path, ota.application_slot_size);
  if (!image.error.empty()) {
    return update_failure(image.error);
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
  download.image = &image.bytes;
  download.image_id = image.id;
  const Cia3023OtaResult outcome = client.run(download);

  const std::string summary = "node=" + std::to_string(*node_id) + " bytes=" +
    std::to_string(image.bytes.size()) + " image_id=" + hex8(image.id);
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
      result.message += "; node configured again and held by the robot's emergency stop until "
        "the robot is recovered";
      break;
    case CanOpenNodeManager::StartOutcome::Failed:
      result.message += "; node reconfiguration failed, retried at the next rescan";
      break;
  }
  return result;
}

}  // namespace velmarin_can_bridge
