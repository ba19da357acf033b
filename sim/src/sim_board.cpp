/*
 * Turns a parsed board configuration into a simulated slave node. make_models picks the drive
 * devices and gives some of them a claw. build_objects assembles the object table from
 * communication objects, model objects, identity entries, PDO mappings, servo registers and
 * operation targets, in that order. The first definition of each index and sub-index wins, so this
 * order decides which source defines an address. SimBoard hands the table and models to a
 * SlaveNode, adds observers that copy mapped outputs into their read-back sources, and runs its
 * drive accessors under the node's lock.
 */
#include "velmarin_sim/sim_board.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

#include "velmarin_can_bridge/config/config_loader.hpp"
#include "velmarin_sim/communication_objects.hpp"
#include "velmarin_sim/object_dictionary.hpp"
#include "velmarin_sim/servo_registers.hpp"

namespace velmarin_can_bridge::sim
{

namespace
{

bool is_drive(const std::string & device, const DeviceOdEntry & entry, const BoardConfig & config)
{
  // A device counts as a drive if it names a motor mode, if its type contains "cia402", or if any
  // of its operations has a "ci402_" kind or is "claw_action".
  if (!entry.motor_mode.empty() || entry.device_type.find("cia402") != std::string::npos) {
    return true;
  }
  auto ops = config.operations.find(device);
  if (ops == config.operations.end()) {
    return false;
  }
  return std::any_of(ops->second.begin(), ops->second.end(), [](const auto & op) {
      // rfind at position 0 acts as a prefix test.
      return op.second.kind.rfind("ci402_", 0) == 0 || op.second.kind == "claw_action";
    });
}

std::vector<std::string> sorted_device_names(const BoardConfig & config)
{
  std::vector<std::string> names;
  for (const auto & [name, entry] : config.device_od_map) {
    names.push_back(name);
  }
  // Sorting keeps model order and the device list independent of how the map is ordered.
  std::sort(names.begin(), names.end());
  return names;
}

/// Size in bytes a codec writes; 0 for raw or unknown (variable size).
size_t codec_size(const std::string & codec)
{
  if (codec == "u8" || codec == "s8") {
    return 1;
  }
  if (codec == "u16" || codec == "s16") {
    return 2;
  }
  if (codec == "u32" || codec == "s32") {
    return 4;
  }
  return 0;
}

// Keyed by device name; each claw holds the same Cia402Drive instance as its drive.
struct Models
{
  std::map<std::string, std::shared_ptr<Cia402Drive>> drives;
  std::map<std::string, std::shared_ptr<Claw>> claws;
};

Models make_models(const BoardConfig & config, const BoardSetup & setup)
{
  Models models;
  for (const auto & name : sorted_device_names(config)) {
    const DeviceOdEntry & entry = config.device_od_map.at(name);
    if (!is_drive(name, entry, config)) {
      continue;
    }
    Cia402Drive::Options options;
    options.name = name;
    options.base = entry.od_base;
    options.knobs = setup.drive_knobs;
    auto drive = std::make_shared<Cia402Drive>(options);
    models.drives.emplace(name, drive);
    // A nonzero homing record gives the drive a claw named "<device>_claw", built on that same
    // drive.
    if (entry.homing_record != 0) {
      models.claws.emplace(name, std::make_shared<Claw>(
          Claw::Options{name + "_claw", entry.homing_record, setup.claw_travel_time}, drive));
    }
  }
  return models;
}

CommunicationDefaults communication_defaults(const BoardConfig & config, const BoardSetup & setup)
{
  CommunicationDefaults defaults;
  defaults.identity.device_type = config.device_type;
  defaults.identity.vendor_id = setup.identity.vendor_id;
  defaults.identity.product_code = setup.identity.product_code;
  defaults.identity.revision_number = setup.identity.revision_number;
  defaults.identity.serial_number = setup.identity.serial_number;
  defaults.heartbeat_ms = setup.heartbeat_ms;
  for (const auto & pdo : config.pdo_configs) {
    // PDO numbers outside 1..kPdoCount are skipped; number n fills slot n - 1.
    if (pdo.pdo_index < 1 || pdo.pdo_index > kPdoCount) {
      continue;
    }
    // Any direction other than "TPDO" is treated as a receive PDO.
    const bool transmit = pdo.direction == "TPDO";
    PdoDefaults & target = transmit ? defaults.tpdo[pdo.pdo_index - 1] :
      defaults.rpdo[pdo.pdo_index - 1];
    // A later entry with the same number replaces the earlier mapping.
    target.mapping.clear();
    for (const auto & m : pdo.mappings) {
      target.mapping.push_back({m.od_index, m.sub_index, m.size_bits});
    }
    target.transmission_type = pdo.transmission_type;
    if (transmit) {
      // Only transmit PDOs get an event timer, clamped to 0..65535, so 70000 becomes 65535.
      target.event_timer_ms = static_cast<uint16_t>(std::clamp(pdo.event_timer_ms, 0, 0xFFFF));
    }
    target.valid = true;
  }
  return defaults;
}

/// Collects objects, keeping the first definition of every address.
class TableBuilder
{
public:
  // Only marks the existing addresses as taken; those objects are not copied, so take() returns
  // only what add accepted.
  explicit TableBuilder(const ObjectTable & existing)
  {
    for (const auto & spec : existing) {
      known_.insert(ObjectDictionary::key(spec.index, spec.sub_index));
    }
  }

  void add(const ObjectSpec & spec)
  {
    if (known_.insert(ObjectDictionary::key(spec.index, spec.sub_index)).second) {
      table_.push_back(spec);
    }
  }
  // The type comes from the byte size, and a Domain result becomes an empty domain; any other
  // result becomes an integer starting at 0.
  void add_unsigned(uint16_t index, uint8_t sub, size_t size, Access access)
  {
    const DataType type = unsigned_type_of_size(size);
    add(type == DataType::Domain ? ObjectSpec::domain(index, sub, access, {}) :
      ObjectSpec::integer(index, sub, type, access, 0));
  }
  bool contains(uint16_t index, uint8_t sub) const
  {
    return known_.count(ObjectDictionary::key(index, sub)) != 0;
  }
  /// Gives every record its highest sub-index entry.
  void complete_records()
  {
    std::map<uint16_t, uint8_t> highest;
    for (const auto & spec : table_) {
      auto & h = highest[spec.index];
      h = std::max(h, spec.sub_index);
    }
    for (const auto & [index, sub] : highest) {
      // Adds a constant UNSIGNED8 sub-index 0 holding the highest sub-index, unless sub 0 is
      // already known; subs 1 and 3 give sub 0 = 3.
      if (sub > 0 && !contains(index, 0)) {
        add(ObjectSpec::integer(index, 0, DataType::Unsigned8, Access::Const, sub,
          "highest sub-index"));
      }
    }
  }
  // Moves the table out, which leaves the builder empty.
  ObjectTable take() { return std::move(table_); }

private:
  std::set<uint32_t> known_;
  ObjectTable table_;
};

ObjectTable build_objects(const BoardConfig & config, const BoardSetup & setup,
  const Models & models)
{
  // Communication objects reserve their addresses first, so nothing added later can redefine them.
  TableBuilder builder(communication_objects(setup.node_id,
    communication_defaults(config, setup)));
  // Model objects come before every configuration-derived source, so their definitions win.
  for (const auto & [name, drive] : models.drives) {
    for (const auto & spec : drive->objects()) {
      builder.add(spec);
    }
  }
  for (const auto & [name, claw] : models.claws) {
    for (const auto & spec : claw->objects()) {
      builder.add(spec);
    }
  }

  const BoardIdentity & id = setup.identity;
  const IdentityLayout & at = setup.layout;
  if (id.manufacturer_entries) {
    // Device names come from the setup if it gives them, or else from the sorted configuration.
    const auto names = id.device_names.value_or(sorted_device_names(config));
    builder.add(ObjectSpec::string(at.board_name.index, at.board_name.sub_index,
      Access::ReadOnly, id.board_name.value_or(config.board_name), "board name"));
    builder.add(ObjectSpec::string(at.hw_version.index, at.hw_version.sub_index,
      Access::ReadOnly, id.hw_version.value_or(config.hw_version), "hardware version"));
    builder.add(ObjectSpec::string(at.fw_version.index, at.fw_version.sub_index,
      Access::ReadOnly, id.fw_version, "firmware version"));
    builder.add(ObjectSpec::integer(at.program_mode.index, at.program_mode.sub_index,
      DataType::Unsigned8, Access::ReadOnly, id.program_mode, "program mode"));
    builder.add(ObjectSpec::integer(at.device_count.index, at.device_count.sub_index,
      DataType::Unsigned8, Access::ReadOnly, static_cast<int64_t>(names.size()),
      "device count"));
    // Name i goes to sub-index device_list_base + i, truncated to 8 bits.
    for (size_t i = 0; i < names.size(); ++i) {
      builder.add(ObjectSpec::string(at.device_list_base.index,
        static_cast<uint8_t>(at.device_list_base.sub_index + i), Access::ReadOnly, names[i],
        "device name"));
    }
  }

  for (const auto & pdo : config.pdo_configs) {
    for (const auto & m : pdo.mappings) {
      // The byte size is at least 1: 16 bits give 2, and 4 bits give 1.
      const size_t size = std::max<size_t>(1, m.size_bits / 8U);
      builder.add_unsigned(m.od_index, m.sub_index, size, Access::ReadWrite);
      // A read-back source gets a read-only entry of the same size as its output.
      if (m.sync_source != 0) {
        builder.add_unsigned(m.sync_source, m.sync_source_sub_index, size, Access::ReadOnly);
      }
    }
  }

  // Register-addressed devices have no per-operation object; a servo's
  // registers are its firmware's fixed block.
  for (const auto & [device, entry] : config.device_od_map) {
    if (entry.device_type == "servo") {
      for (const auto & spec : servo_register_objects(entry.od_base)) {
        builder.add(spec);
      }
    }
  }

  // Writes first: their codec or value tells the size; reads fill the gaps.
  for (const auto & [device, ops] : config.operations) {
    for (const auto & [name, op] : ops) {
      // A write with sub_from_payload is skipped. Otherwise the size comes from the value bytes,
      // then the codec, then the default value.
      if (op.kind == "sdo_write" && !op.sub_from_payload) {
        size_t size = !op.value.empty() ? op.value.size() : codec_size(op.codec);
        if (size == 0) {
          size = op.default_value.size();
        }
        builder.add_unsigned(op.od_index, op.sub_index, size, Access::ReadWrite);
      } else if (op.kind == "auto_write") {
        builder.add_unsigned(op.od_index, op.sub_index, codec_size(op.codec), Access::ReadWrite);
      } else if (op.kind == "pump_duty") {
        // Each pump channel gets a 2-byte entry at that sub-index.
        for (uint8_t channel : op.sdo_channels) {
          builder.add_unsigned(op.od_index, channel, 2, Access::ReadWrite);
        }
      }
    }
  }
  for (const auto & [device, ops] : config.operations) {
    for (const auto & [name, op] : ops) {
      if (op.kind == "sdo_read") {
        // Reads default to 4 bytes and only fill addresses not already taken by writes.
        builder.add_unsigned(op.od_index, op.sub_index, 4, Access::ReadWrite);
      } else if (op.kind == "read_multi") {
        for (uint8_t sub : op.subs) {
          builder.add_unsigned(op.od_index, sub, 4, Access::ReadWrite);
        }
      }
    }
  }
  builder.complete_records();
  ObjectTable table = builder.take();
  // Extra objects are appended as given, bypassing the builder's first-wins check.
  table.insert(table.end(), setup.extra_objects.begin(), setup.extra_objects.end());
  return table;
}

}  // namespace

IdentityLayout IdentityLayout::from(const ConfigLoader & loader)
{
  IdentityLayout layout;
  layout.board_name = loader.od_board_name;
  layout.hw_version = loader.od_hw_version;
  layout.fw_version = loader.od_fw_version;
  layout.program_mode = loader.od_program_mode;
  layout.device_count = loader.od_device_count;
  layout.device_list_base = loader.od_device_list_base;
  return layout;
}

// Builds the same table as SimBoard, using fresh models.
ObjectTable board_objects(const BoardConfig & config, const BoardSetup & setup)
{
  return build_objects(config, setup, make_models(config, setup));
}

SimBoard::SimBoard(const BoardConfig & config, const BoardSetup & setup)
: board_name_(config.board_name)
{
  // One Models set feeds both the object table and the node, so objects and models agree.
  Models models = make_models(config, setup);
  NodeOptions options;
  options.communication = communication_defaults(config, setup);
  options.clock = setup.clock;
  options.emergency_stop_emcy = setup.emergency_stop_emcy;
  options.sdo_segment_timeout = setup.sdo_segment_timeout;
  options.tpdo_change_interval = setup.tpdo_change_interval;
  // Program download needs both the config's ota flag and the setup's switch. The program-mode
  // entry is passed only when manufacturer entries exist.
  if (config.ota && setup.program_download) {
    ProgramDownloadOptions program;
    program.software_id = setup.software_id;
    if (setup.identity.manufacturer_entries) {
      program.program_mode_entry = std::make_pair(setup.layout.program_mode.index,
          setup.layout.program_mode.sub_index);
    }
    // The knobs hook may adjust the program download options before they are stored.
    if (setup.program_download_knobs) {
      setup.program_download_knobs(program);
    }
    options.program_download = program;
  }
  node_ = std::make_shared<SlaveNode>(setup.node_id, build_objects(config, setup, models),
      std::move(options));
  for (const auto & [name, drive] : models.drives) {
    node_->add_model(drive);
  }
  for (const auto & [name, claw] : models.claws) {
    node_->add_model(claw);
  }
  drives_ = std::move(models.drives);
  claws_ = std::move(models.claws);

  // A read-back source follows its output, as the board reports what it drives.
  node_->run_locked([&config](ObjectDictionary & od) {
      for (const auto & pdo : config.pdo_configs) {
        for (const auto & m : pdo.mappings) {
          if (m.sync_source == 0) {
            continue;
          }
          // The observer fires for every sub-index of the output, so it filters on the mapped
          // sub-index and an existing source. The copied value is resized to the source's size,
          // cutting or zero-padding it, so a 4-byte output into a 2-byte source keeps its first 2
          // bytes.
          od.add_observer(m.od_index, [&od, m](uint16_t index, uint8_t sub, Origin) {
              if (sub == m.sub_index && od.contains(m.sync_source, m.sync_source_sub_index)) {
                auto value = od.get(index, sub);
                const auto * source = od.find(m.sync_source, m.sync_source_sub_index);
                value.resize(source->value.size(), 0);
                od.set(m.sync_source, m.sync_source_sub_index, value);
              }
            });
        }
      }
    });
}

std::vector<std::string> SimBoard::drive_names() const
{
  std::vector<std::string> names;
  for (const auto & [name, drive] : drives_) {
    names.push_back(name);
  }
  return names;
}

std::shared_ptr<Cia402Drive> SimBoard::drive(const std::string & device) const
{
  // at() throws std::out_of_range for a device that is not a drive.
  return drives_.at(device);
}

DriveState SimBoard::drive_state(const std::string & device) const
{
  auto d = drive(device);
  DriveState state{};
  // The state is read under the node's lock.
  node_->run_locked([&](ObjectDictionary &) {state = d->state();});
  return state;
}

void SimBoard::inject_drive_fault(const std::string & device, uint16_t error_code,
  bool persistent)
{
  auto d = drive(device);
  node_->run_locked([&](ObjectDictionary &) {d->inject_fault(error_code, persistent);});
}

void SimBoard::clear_drive_fault(const std::string & device)
{
  auto d = drive(device);
  node_->run_locked([&](ObjectDictionary &) {d->clear_fault();});
}

std::optional<uint8_t> board_file_node_id(const std::string & path)
{
  const YAML::Node root = YAML::LoadFile(path);
  const YAML::Node id = root["node_id"];
  // A missing or null node_id yields nullopt. A value outside 1..127 throws, and a non-integer
  // fails in yaml-cpp's conversion.
  if (!id.IsDefined() || id.IsNull()) {
    return std::nullopt;
  }
  const auto value = id.as<int>();
  if (value < 1 || value > 127) {
    throw std::runtime_error("node_id out of range (1-127) in " + path);
  }
  return static_cast<uint8_t>(value);
}

}  // namespace velmarin_can_bridge::sim
