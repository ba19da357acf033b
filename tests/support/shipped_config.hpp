// The configuration the package ships (config/), loaded as the bridge loads it,
// for tests that run simulated boards or the master against the real files.
#pragma once

#include "velmarin_can_bridge/config/config_loader.hpp"

#include <stdexcept>
#include <string>

namespace velmarin_can_bridge::test_support
{

/// Loads the shipped discovery file and board files into `loader`.
inline void load_shipped_config(ConfigLoader & loader)
{
  const std::string dir = std::string(VELMARIN_SOURCE_DIR) + "/config";
  loader.load_od_discovery_file(dir + "/od_discovery.yaml");
  loader.load_board_config_dir(dir + "/boards");
}

/// The shipped configuration, loaded once per test process.
inline const ConfigLoader & shipped_config()
{
  static const ConfigLoader loader = [] {
      ConfigLoader l;
      load_shipped_config(l);
      return l;
    }();
  return loader;
}

/// A shipped board's configuration by name; throws when there is none.
inline const BoardConfig & shipped_board(const std::string & name)
{
  const BoardConfig * config = shipped_config().get_board_config_by_name(name);
  if (config == nullptr) {
    throw std::runtime_error("no board " + name);
  }
  return *config;
}

}  // namespace velmarin_can_bridge::test_support
