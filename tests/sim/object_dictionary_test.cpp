#include <gtest/gtest.h>

#include "velmarin_sim/object_dictionary.hpp"
#include "velmarin_sim/sdo_abort.hpp"

namespace velmarin_can_bridge::sim
{
namespace
{

TEST(ObjectDictionaryTest, Placeholder)
{
  ObjectDictionary od({ObjectSpec::integer(0x2000, 0, DataType::Unsigned16, Access::ReadWrite, 7)});
  EXPECT_EQ(od.get_uint(0x2000, 0), 7U);
}

}  // namespace
}  // namespace velmarin_can_bridge::sim
