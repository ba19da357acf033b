/*
 * Checks ObjectDictionary on its own, without a node: access and size checks for each write
 * origin, little-endian integer encoding, validators and observers, and range resets. make_od
 * builds a fresh dictionary in each test, so no state carries from one test to the next.
 * check_write, read and write report problems as sdo_abort codes, with 0 meaning accepted. get and
 * set throw ObjectDictionaryError on a missing index or a wrong length.
 */
#include <gtest/gtest.h>

#include "velmarin_sim/object_dictionary.hpp"
#include "velmarin_sim/sdo_abort.hpp"

namespace velmarin_can_bridge::sim
{
namespace
{

ObjectDictionary make_od()
{
  using A = Access;
  using T = DataType;
  // The string starts as "abc", and capacity 4 caps the length of a write at one byte more than
  // that default.
  ObjectSpec text = ObjectSpec::string(0x2002, 0, A::ReadWrite, "abc");
  text.capacity = 4;
  return ObjectDictionary({
      ObjectSpec::integer(0x2000, 0, T::Integer16, A::ReadWrite, -2),
      ObjectSpec::integer(0x2001, 1, T::Unsigned32, A::ReadOnly, 0xDEADBEEF),
      text,
      ObjectSpec::integer(0x2003, 0, T::Unsigned8, A::WriteOnly, 0),
      ObjectSpec::integer(0x2004, 0, T::Unsigned24, A::Const, 0x123456),
    });
}

TEST(ObjectDictionaryTest, ChecksAccessAndSizeByOrigin)
{
  ObjectDictionary od = make_od();
  struct Case
  {
    const char * name;
    uint16_t index;
    uint8_t sub;
    Origin origin;
    size_t size;
    uint32_t expected;
  };
  // Integer writes must match the entry's width exactly: 3 bytes for an Integer16 is too long and
  // 1 is too short. ReadOnly and Const refuse both SDO and PDO writes, but the application may
  // write a read-only entry. A string accepts any length from 0 up to its capacity.
  const Case cases[] = {
    {"fits", 0x2000, 0, Origin::Sdo, 2, 0},
    {"too long", 0x2000, 0, Origin::Sdo, 3, sdo_abort::kLengthTooHigh},
    {"too short", 0x2000, 0, Origin::Pdo, 1, sdo_abort::kLengthTooLow},
    {"read-only by SDO", 0x2001, 1, Origin::Sdo, 4, sdo_abort::kReadOnly},
    {"read-only by PDO", 0x2001, 1, Origin::Pdo, 4, sdo_abort::kReadOnly},
    {"read-only by the application", 0x2001, 1, Origin::Application, 4, 0},
    {"constant", 0x2004, 0, Origin::Sdo, 3, sdo_abort::kReadOnly},
    {"missing sub-index", 0x2001, 2, Origin::Sdo, 4, sdo_abort::kNoSubIndex},
    {"missing object", 0x3000, 0, Origin::Sdo, 4, sdo_abort::kNoObject},
    {"string up to its capacity", 0x2002, 0, Origin::Sdo, 4, 0},
    {"string beyond it", 0x2002, 0, Origin::Sdo, 5, sdo_abort::kLengthTooHigh},
    {"empty string", 0x2002, 0, Origin::Sdo, 0, 0},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(od.check_write(c.index, c.sub, c.origin, c.size), c.expected);
  }
  // Reads mirror writes: a write-only entry refuses an SDO read but not the application. A Const
  // Unsigned24 reads back as three little-endian bytes.
  std::vector<uint8_t> out;
  EXPECT_EQ(od.read(0x2003, 0, Origin::Sdo, out), sdo_abort::kWriteOnly);
  EXPECT_EQ(od.read(0x2003, 0, Origin::Application, out), 0U);
  EXPECT_EQ(od.read(0x2004, 0, Origin::Sdo, out), 0U);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x56, 0x34, 0x12}));
}

TEST(ObjectDictionaryTest, IntegersAreLittleEndianAndSignExtended)
{
  ObjectDictionary od = make_od();
  EXPECT_EQ(od.get(0x2000, 0), (std::vector<uint8_t>{0xFE, 0xFF}));
  EXPECT_EQ(od.get_int(0x2000, 0), -2);
  EXPECT_EQ(od.get_uint(0x2001, 1), 0xDEADBEEFU);
  // Reading an unsigned entry as a signed integer applies no sign extension, so 0xDEADBEEF stays
  // positive.
  EXPECT_EQ(od.get_int(0x2001, 1), 0xDEADBEEF);  // unsigned: no sign extension
  od.set_int(0x2000, 0, 0x12345);  // stored in the entry's own width
  // 0x12345 is cut to the low 16 bits, 0x2345.
  EXPECT_EQ(od.get_uint(0x2000, 0), 0x2345U);
  // set needs exactly the entry's width, so a single byte for an Integer16 throws, as does any
  // access to a missing index.
  EXPECT_THROW(od.set(0x2000, 0, {1}), ObjectDictionaryError);
  EXPECT_THROW(od.get(0x3000, 0), ObjectDictionaryError);
}

TEST(ObjectDictionaryTest, ValidatorsVetoRemoteWritesAndObserversSeeEveryWrite)
{
  ObjectDictionary od = make_od();
  std::vector<Origin> seen;
  // The validator vetoes only remote writes. The SDO write of 0xFF is refused, but the same bytes
  // from the application are stored.
  od.add_validator(0x2000, [](uint16_t, uint8_t, const std::vector<uint8_t> & data) {
      return data[0] == 0xFF ? sdo_abort::kValueRange : sdo_abort::kNone;
    });
  // Observers run only for writes that were stored, so the refused SDO write never reaches seen.
  od.add_observer(0x2000, [&](uint16_t, uint8_t, Origin origin) {seen.push_back(origin);});
  EXPECT_EQ(od.write(0x2000, 0, {0xFF, 0}, Origin::Sdo), sdo_abort::kValueRange);
  EXPECT_EQ(od.get_int(0x2000, 0), -2);
  EXPECT_EQ(od.write(0x2000, 0, {0x01, 0}, Origin::Pdo), 0U);
  EXPECT_EQ(od.write(0x2000, 0, {0xFF, 0}, Origin::Application), 0U);
  EXPECT_EQ(seen, (std::vector<Origin>{Origin::Pdo, Origin::Application}));
}

TEST(ObjectDictionaryTest, ResetRestoresDefaultsOfTheRange)
{
  ObjectDictionary od = make_od();
  od.set_int(0x2000, 0, 5);
  od.set(0x2002, 0, {'x'});
  // The range is inclusive and covers only those indices. 0x2002 goes back to "abc", while 0x2000,
  // outside the range, keeps 5.
  od.reset_range(0x2001, 0x2FFF);
  EXPECT_EQ(od.get_int(0x2000, 0), 5);
  EXPECT_EQ(od.get(0x2002, 0), (std::vector<uint8_t>{'a', 'b', 'c'}));
  od.reset_range(0x0000, 0xFFFF);
  EXPECT_EQ(od.get_int(0x2000, 0), -2);
}

}  // namespace
}  // namespace velmarin_can_bridge::sim
