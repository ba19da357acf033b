// Where the package's shipped board files and discovery file lie in the
// source tree.
#pragma once

#include <string>

namespace velmarin_can_bridge::test_support
{

inline const std::string kShippedBoards = VELMARIN_SOURCE_DIR "/config/boards";
inline const std::string kShippedDiscovery = VELMARIN_SOURCE_DIR "/config/od_discovery.yaml";

}  // namespace velmarin_can_bridge::test_support
