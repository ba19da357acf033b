/*
 * Loads the discovery file, then every .yaml file directly in the board directory, in sorted path
 * order. Each file's board config is looked up by its board_name and hw_version and paired with
 * the node id from the file (0 if it has none) and the file path.
 */
#include "board_sim/board_catalog.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <velmarin_can_bridge/config/config_loader.hpp>

namespace velmarin_can_bridge::board_sim {

BoardCatalog load_board_catalog(const std::string& board_dir, const std::string& discovery_file) {
  ConfigLoader loader;
  loader.load_od_discovery_file(discovery_file);
  BoardCatalog catalog;
  catalog.layout = sim::IdentityLayout::from(loader);

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(board_dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".yaml") {
      files.push_back(entry.path().string());
    }
  }
  // Sorting fixes the catalog order, and so the default board order, regardless of directory
  // iteration order.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    loader.load_board_config_file(file);
    const YAML::Node root = YAML::LoadFile(file);
    const BoardConfig* config = loader.get_board_config(root["board_name"].as<std::string>(),
                                                        root["hw_version"].as<std::string>());
    if (config == nullptr) {
      throw std::runtime_error("cannot find the board of " + file);
    }
    catalog.boards.push_back(
        CatalogBoard{*config, sim::board_file_node_id(file).value_or(0), file});
  }
  return catalog;
}

}  // namespace velmarin_can_bridge::board_sim
