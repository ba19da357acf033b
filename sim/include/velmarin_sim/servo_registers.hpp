// The register block of a servo device: register n is object od_base + n,
// sub-index 0, read-write, with the width the servo firmware gives it.
//
//   1 servo0 target   INTEGER16     9 torque limit %   UNSIGNED16
//   2 position        INTEGER32    10 servo1 enable    UNSIGNED16
//   3 velocity        INTEGER16    11 servo0 enable    UNSIGNED16
//   4 servo1 target   INTEGER16    13 servo0 middle    UNSIGNED8
//   5 servo1 speed    INTEGER16    15 current          INTEGER16
//                                  18 servo1 maximum   UNSIGNED16 (1023)
#pragma once

#include <cstdint>

#include "velmarin_sim/object_dictionary.hpp"

namespace velmarin_can_bridge::sim
{

/// The objects of a servo device whose registers start at `od_base`.
ObjectTable servo_register_objects(uint16_t od_base);

}  // namespace velmarin_can_bridge::sim
