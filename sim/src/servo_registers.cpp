/*
 * Builds the object table of a servo's fixed register block: eleven registers at od_base plus a
 * fixed offset, each on sub-index 0 and read-write, with its listed type and start value.
 */
#include "velmarin_sim/servo_registers.hpp"

namespace velmarin_can_bridge::sim
{

ObjectTable servo_register_objects(uint16_t od_base)
{
  struct Register
  {
    uint16_t offset;
    DataType type;
    int64_t value;
    const char * name;
  };
  static const Register kRegisters[] = {
    {0x01, DataType::Integer16, 0, "servo0 target"},
    {0x02, DataType::Integer32, 0, "servo position"},
    {0x03, DataType::Integer16, 0, "servo velocity"},
    {0x04, DataType::Integer16, 0, "servo1 target"},
    {0x05, DataType::Integer16, 0, "servo1 speed"},
    {0x09, DataType::Unsigned16, 100, "servo torque limit"},
    {0x0A, DataType::Unsigned16, 0, "servo1 enable"},
    {0x0B, DataType::Unsigned16, 0, "servo0 enable"},
    {0x0D, DataType::Unsigned8, 0, "servo0 set middle"},
    {0x0F, DataType::Integer16, 0, "servo current"},
    {0x12, DataType::Unsigned16, 1023, "servo1 position maximum"},
  };
  ObjectTable table;
  for (const auto & r : kRegisters) {
    // The offset is added to od_base in 16 bits; base 0x2000 puts the torque limit at 0x2009 with
    // start value 100.
    table.push_back(ObjectSpec::integer(
        static_cast<uint16_t>(od_base + r.offset), 0, r.type, Access::ReadWrite, r.value, r.name));
  }
  return table;
}

}  // namespace velmarin_can_bridge::sim
