// Objects and values that both halves of the boot-slave process (the checks
// before the configuration step and the program download) use.
#ifndef LELY_SRC_CO_BOOT_SLAVE_OBJECTS_HPP_
#define LELY_SRC_CO_BOOT_SLAVE_OBJECTS_HPP_

#include <cstdint>

namespace lely {
namespace co {
namespace boot_slave_objects {

constexpr uint16_t OBJ_SLAVE_ASSIGNMENT = 0x1F81;
constexpr uint32_t ASSIGNMENT_KEEP_ALIVE = 0x10;
/// The abort code of an SDO request that timed out.
constexpr uint32_t SDO_TIMEOUT = 0x05040000;

}  // namespace boot_slave_objects
}  // namespace co
}  // namespace lely

#endif  // LELY_SRC_CO_BOOT_SLAVE_OBJECTS_HPP_
