/*
 * Builds one simulated board from a catalog entry. It fills the node's setup (node id, identity,
 * heartbeat, TPDO change interval). Every TPDO-mapped object that no drive model covers then gets
 * a power-on value from plausible_value at time zero. Those objects go to a PlausibleSignals
 * model, which keeps them moving. revision_from_version turns the board's hardware version into
 * the identity's revision number.
 */
#include "board_sim/board_builder.hpp"

#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <velmarin_sim/cia402_drive.hpp>
#include <velmarin_sim/object_dictionary.hpp>

#include "board_sim/plausible_signals.hpp"

namespace velmarin_can_bridge::board_sim {
namespace {

/// The objects the board's drives keep up to date themselves.
std::set<std::uint32_t> drive_objects(const sim::SimBoard& board, const BoardConfig& config) {
  // A temporary Cia402Drive per drive name, based at that drive's od_base, only lists the object
  // keys it would own; at() throws if a drive name has no device_od_map entry.
  std::set<std::uint32_t> owned;
  for (const std::string& name : board.drive_names()) {
    sim::Cia402Drive::Options drive;
    drive.base = config.device_od_map.at(name).od_base;
    for (const sim::ObjectSpec& spec : sim::Cia402Drive(drive).objects()) {
      owned.insert(sim::ObjectDictionary::key(spec.index, spec.sub_index));
    }
  }
  return owned;
}

}  // namespace

std::uint32_t revision_from_version(const std::string& hw_version) {
  unsigned parts[3] = {0, 0, 0};
  std::istringstream in(hw_version);
  for (unsigned& part : parts) {
    if (!(in >> part)) {
      break;
    }
    if (in.peek() == '.') {
      in.get();
    } else {
      break;
    }
  }
  // Major and minor take the top two bytes and the third part the low 16 bits: "1.2.3" gives
  // 0x01020003. Missing or unparsed parts stay 0, so "2" gives 0x02000000.
  return ((parts[0] & 0xFFu) << 24) | ((parts[1] & 0xFFu) << 16) | (parts[2] & 0xFFFFu);
}

std::unique_ptr<sim::SimBoard> build_board(const CatalogBoard& board,
                                           const sim::IdentityLayout& layout,
                                           std::uint8_t node_id,
                                           const BoardBuildOptions& options) {
  const BoardConfig& config = board.config;
  sim::BoardSetup setup;
  setup.node_id = node_id;
  setup.layout = layout;
  setup.heartbeat_ms = options.heartbeat_ms;
  setup.tpdo_change_interval = options.tpdo_change_interval;
  setup.identity.fw_version = options.firmware_version;
  setup.identity.vendor_id = kSimVendorId;
  setup.identity.product_code = config.device_type;
  setup.identity.revision_number = revision_from_version(config.hw_version);
  setup.identity.serial_number = node_id;
  auto simulated = std::make_unique<sim::SimBoard>(config, setup);
  const std::shared_ptr<sim::SlaveNode>& node = simulated->node();

  // The transmitted values the drives leave alone get plausible ones, kept
  // as power-on values so that a reset brings them back.
  const std::set<std::uint32_t> owned = drive_objects(*simulated, config);
  std::vector<Signal> signals;
  std::set<std::uint32_t> seen;
  for (const PdoConfig& pdo : config.pdo_configs) {
    if (pdo.direction != "TPDO") {
      continue;
    }
    for (const PdoMapping& m : pdo.mappings) {
      const std::uint32_t key = sim::ObjectDictionary::key(m.od_index, m.sub_index);
      // Skips objects a drive updates, and objects mapped a second time in any TPDO, so each
      // object gets one Signal.
      if (owned.count(key) || !seen.insert(key).second) {
        continue;
      }
      // The power-on value is encoded at the object's current byte size, not at the mapping's bit
      // size.
      const std::size_t size = node->read(m.od_index, m.sub_index).size();
      node->set_power_on_value(
          m.od_index, m.sub_index,
          sim::to_le_bytes(static_cast<std::uint64_t>(plausible_value(m.field_name, m.size_bits, 0)),
                           size));
      signals.push_back(Signal{{m.od_index, m.sub_index, m.size_bits}, m.field_name});
    }
  }
  node->add_model(std::make_shared<PlausibleSignals>(std::move(signals), options.signal_period));
  return simulated;
}

}  // namespace velmarin_can_bridge::board_sim
