#include "board_sim/board_builder.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <velmarin_sim/cia402_drive.hpp>
#include <velmarin_sim/claw.hpp>

#include "board_sim/applied_outputs.hpp"
#include "board_sim/plausible_signals.hpp"

namespace velmarin_can_bridge::board_sim {
namespace {

using sim::Access;
using sim::DataType;
using sim::ObjectSpec;
using sim::ObjectTable;

std::uint32_t address(std::uint16_t index, std::uint8_t sub) {
  return (std::uint32_t{index} << 8) | sub;
}

/// Adds `spec` unless an entry exists at its address already.
void add_once(ObjectTable& table, std::set<std::uint32_t>& taken, ObjectSpec spec) {
  if (taken.insert(address(spec.index, spec.sub_index)).second) {
    table.push_back(std::move(spec));
  }
}

std::vector<sim::MappedObject> mapping_of(const PdoConfig& pdo) {
  std::vector<sim::MappedObject> mapping;
  for (const PdoMapping& m : pdo.mappings) {
    mapping.push_back(sim::MappedObject{m.od_index, m.sub_index, m.size_bits});
  }
  return mapping;
}

/// Communication defaults: identity, heartbeat and the board's PDO layout.
sim::CommunicationDefaults communication_defaults(const BoardConfig& config, std::uint8_t node_id,
                                                  const BoardBuildOptions& options) {
  sim::CommunicationDefaults defaults;
  defaults.identity.device_type = config.device_type;
  defaults.identity.vendor_id = kSimVendorId;
  defaults.identity.product_code = config.device_type;
  defaults.identity.revision_number = revision_from_version(config.hw_version);
  defaults.identity.serial_number = node_id;
  defaults.heartbeat_ms = options.heartbeat_ms;
  for (const PdoConfig& pdo : config.pdo_configs) {
    if (pdo.pdo_index < 1 || pdo.pdo_index > sim::kPdoCount) {
      continue;  // the simulated boards offer the four PDOs of each direction
    }
    const bool transmit = pdo.direction == "TPDO";
    sim::PdoDefaults& target =
        (transmit ? defaults.tpdo : defaults.rpdo)[static_cast<std::size_t>(pdo.pdo_index - 1)];
    target.mapping = mapping_of(pdo);
    target.transmission_type = pdo.transmission_type;
    if (transmit && pdo.event_timer_ms > 0) {
      target.event_timer_ms = static_cast<std::uint16_t>(pdo.event_timer_ms);
    }
    target.valid = true;
  }
  return defaults;
}

ObjectTable identity_objects(const BoardConfig& config, const IdentityLayout& layout,
                             const BoardBuildOptions& options) {
  std::vector<std::string> devices;
  for (const auto& [name, entry] : config.device_od_map) {
    devices.push_back(name);
  }
  std::sort(devices.begin(), devices.end());
  ObjectTable table{
      ObjectSpec::string(layout.board_name.index, layout.board_name.sub_index, Access::Const,
                         config.board_name, "board name"),
      ObjectSpec::string(layout.hw_version.index, layout.hw_version.sub_index, Access::Const,
                         config.hw_version, "hardware version"),
      ObjectSpec::string(layout.fw_version.index, layout.fw_version.sub_index, Access::Const,
                         options.firmware_version, "firmware version"),
      ObjectSpec::integer(layout.program_mode.index, layout.program_mode.sub_index,
                          DataType::Unsigned8, Access::ReadOnly, options.program_mode,
                          "program mode"),
      ObjectSpec::integer(layout.device_count.index, layout.device_count.sub_index,
                          DataType::Unsigned8, Access::ReadOnly,
                          static_cast<std::int64_t>(devices.size()), "device count"),
  };
  for (std::size_t i = 0; i < devices.size(); ++i) {
    table.push_back(ObjectSpec::string(
        layout.device_list_base.index,
        static_cast<std::uint8_t>(layout.device_list_base.sub_index + i), Access::Const,
        devices[i], "device name"));
  }
  return table;
}

/// Objects an operation reads or writes, when nothing else defines them: sized
/// by the operation's value when it has one, else 32 bits.
void add_operation_objects(const BoardConfig& config, ObjectTable& table,
                           std::set<std::uint32_t>& taken) {
  for (const auto& [device, operations] : config.operations) {
    for (const auto& [name, operation] : operations) {
      if (operation.od_index == 0) {
        continue;
      }
      std::vector<std::uint8_t> subs = operation.subs;
      if (subs.empty()) {
        subs.push_back(operation.sub_index);
      }
      const std::vector<std::uint8_t>& sample =
          operation.value.empty() ? operation.default_value : operation.value;
      const std::size_t bytes = sample.empty() || sample.size() > 8 ? 4 : sample.size();
      for (std::uint8_t sub : subs) {
        add_once(table, taken,
                 ObjectSpec::integer(operation.od_index, sub, sim::unsigned_type_of_size(bytes),
                                     Access::ReadWrite, 0, device + "." + name));
      }
    }
  }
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
  return ((parts[0] & 0xFFu) << 24) | ((parts[1] & 0xFFu) << 16) | (parts[2] & 0xFFFFu);
}

std::shared_ptr<sim::SlaveNode> build_board(const CatalogBoard& board, const IdentityLayout& layout,
                                            std::uint8_t node_id,
                                            const BoardBuildOptions& options) {
  const BoardConfig& config = board.config;

  // Models first: the objects they own take precedence.
  std::vector<std::shared_ptr<sim::DeviceModel>> models;
  std::vector<std::pair<std::string, DeviceOdEntry>> motors;
  for (const auto& [name, entry] : config.device_od_map) {
    if (entry.device_type == "cia402_motor") {
      motors.emplace_back(name, entry);
    }
  }
  std::sort(motors.begin(), motors.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, entry] : motors) {
    sim::Cia402Drive::Options drive_options;
    drive_options.name = name;
    drive_options.base = entry.od_base;
    auto drive = std::make_shared<sim::Cia402Drive>(drive_options);
    models.push_back(drive);
    if (entry.homing_record != 0) {
      sim::Claw::Options claw_options;
      claw_options.name = name + "_claw";
      claw_options.record_index = entry.homing_record;
      models.push_back(std::make_shared<sim::Claw>(claw_options, drive));
    }
  }

  const sim::CommunicationDefaults defaults = communication_defaults(config, node_id, options);
  ObjectTable table;
  std::set<std::uint32_t> taken;
  for (const ObjectSpec& spec : sim::communication_objects(node_id, defaults)) {
    taken.insert(address(spec.index, spec.sub_index));  // kept as the node defines them
  }
  for (const auto& model : models) {
    for (ObjectSpec& spec : model->objects()) {
      add_once(table, taken, std::move(spec));
    }
  }
  for (ObjectSpec& spec : identity_objects(config, layout, options)) {
    add_once(table, taken, std::move(spec));
  }

  // Every mapped value; the transmitted ones move, the received ones are
  // applied to their read-back objects.
  std::vector<Signal> signals;
  std::vector<AppliedOutputs::Link> links;
  for (const PdoConfig& pdo : config.pdo_configs) {
    for (const PdoMapping& m : pdo.mappings) {
      const std::size_t bytes = (m.size_bits + 7u) / 8u;
      if (bytes == 0 || bytes > 8) {
        continue;
      }
      const DataType type = sim::unsigned_type_of_size(bytes);
      const bool fresh = !taken.count(address(m.od_index, m.sub_index));
      const bool transmitted = pdo.direction == "TPDO";
      add_once(table, taken,
               ObjectSpec::integer(m.od_index, m.sub_index, type, Access::ReadWrite,
                                   transmitted ? plausible_value(m.field_name, m.size_bits, 0) : 0,
                                   m.field_name));
      if (fresh && transmitted) {
        signals.push_back(Signal{{m.od_index, m.sub_index, m.size_bits}, m.field_name});
      }
      if (pdo.direction != "TPDO" && m.sync_source != 0) {
        add_once(table, taken,
                 ObjectSpec::integer(m.sync_source, m.sync_source_sub_index, type,
                                     Access::ReadOnly, 0, m.field_name + " applied"));
        links.push_back(AppliedOutputs::Link{m.od_index, m.sub_index, m.sync_source,
                                             m.sync_source_sub_index});
      }
    }
  }
  add_operation_objects(config, table, taken);
  models.push_back(std::make_shared<PlausibleSignals>(std::move(signals), options.signal_period));
  if (!links.empty()) {
    models.push_back(std::make_shared<AppliedOutputs>(std::move(links)));
  }

  sim::NodeOptions node_options;
  node_options.communication = defaults;
  auto node = std::make_shared<sim::SlaveNode>(node_id, table, node_options);
  for (auto& model : models) {
    node->add_model(model);
  }
  return node;
}

}  // namespace velmarin_can_bridge::board_sim
