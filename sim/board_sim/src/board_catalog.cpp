#include "board_sim/board_catalog.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <velmarin_can_bridge/config/config_loader.hpp>

namespace velmarin_can_bridge::board_sim {
namespace {

std::uint8_t read_node_id(const std::string& file) {
  const YAML::Node root = YAML::LoadFile(file);
  if (!root["node_id"]) {
    return 0;
  }
  const auto id = root["node_id"].as<unsigned>();
  if (id < 1 || id > 127) {
    throw std::runtime_error("node_id " + std::to_string(id) + " out of 1..127 in " +
                             file);
  }
  return static_cast<std::uint8_t>(id);
}

}  // namespace

BoardCatalog load_board_catalog(const std::string& board_dir, const std::string& discovery_file) {
  ConfigLoader loader;
  loader.load_od_discovery_file(discovery_file);
  BoardCatalog catalog;
  catalog.layout = IdentityLayout{loader.od_board_name,   loader.od_hw_version,
                                  loader.od_fw_version,   loader.od_program_mode,
                                  loader.od_device_count, loader.od_device_list_base};

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(board_dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".yaml") {
      files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    const std::size_t before = loader.board_configs.size();
    loader.load_board_config_file(file);
    const YAML::Node root = YAML::LoadFile(file);
    const BoardConfig* config = loader.get_board_config(root["board_name"].as<std::string>(),
                                                        root["hw_version"].as<std::string>());
    if (config == nullptr || loader.board_configs.size() != before + 1) {
      throw std::runtime_error("cannot find the board of " + file);
    }
    catalog.boards.push_back(CatalogBoard{*config, read_node_id(file), file});
  }
  return catalog;
}

}  // namespace velmarin_can_bridge::board_sim
