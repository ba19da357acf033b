// The device description reader and the local dictionary: CiA 306 value
// syntax, compact arrays, DCF values and node-ID, malformed files, access and
// type checks of Device::Read/Write, and the master's own EDS.
#include <lely/co/eds_reader.hpp>
#include <lely/coapp/device.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lely/io_test_support.hpp"

namespace {

using lely::canopen::SdoErrc;
using lely::co::DataType;
using lely::co::DeviceDescription;
using lely::co::parse_device_description;

/// The text followed by an object list naming each of its object sections,
/// as a device description needs; the text's line numbers stay.
std::string listed(const std::string& text) {
  // Scans every '[' and takes the next five characters. Only four hex digits followed by ']' count
  // as an object section, so "[2000]" adds the line "1=0x2000". Neither "[1016sub0]" nor
  // "[DeviceComissioning]" qualifies: the first has 's' as its fifth character, and the second has
  // its first non-hex character at position 2 instead of 4.
  std::string list;
  int n = 0;
  for (auto at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) {
    // Near the end of the text, substr returns fewer than five characters, which the size check
    // below rejects.
    const std::string name = text.substr(at + 1, 5);
    if (name.size() == 5 && name[4] == ']' &&
        name.find_first_not_of("0123456789ABCDEFabcdef") == 4)
      list += std::to_string(++n) + "=0x" + name.substr(0, 4) + "\n";
  }
  // The list goes after the text, so error messages still report the line numbers of the text
  // itself.
  return text + "\n[OptionalObjects]\nSupportedObjects=" + std::to_string(n) + "\n" + list;
}

// With 0xFF as the id, the node-ID comes from the description's own DeviceComissioning section, as
// the DCF test shows with 0x22.
DeviceDescription parse_as_is(const std::string& text, uint8_t id = 0xFF) {
  std::istringstream in(text);
  return parse_device_description(in, "test.eds", id);
}

DeviceDescription parse(const std::string& text, uint8_t id = 0xFF) {
  return parse_as_is(listed(text), id);
}

// The value is read back as unsigned, so signed values are expected in their sign-extended form.
uint64_t value_of(const DeviceDescription& d, uint16_t idx, uint8_t sub) {
  return d.dictionary.get_unsigned(idx, sub, 0xDEADBEEF);
}

// Builds one section with the given index, data type, access and default value, always named x.
std::string var(const char* idx, const char* type, const char* value,
                const char* access = "rw") {
  return std::string("[") + idx + "]\nParameterName=x\nObjectType=0x7\nDataType=" + type +
         "\nAccessType=" + access + "\nDefaultValue=" + value + "\n";
}

TEST(CoappDictionary, NumberSyntaxes) {
  const struct {
    const char* type;
    const char* text;
    uint64_t expected;
  } cases[] = {
      {"0x0007", "0x1A2B", 0x1A2B},
      {"0x0007", "1234", 1234},
      {"0x0007", "017", 15},  // octal
      {"0x0007", "0", 0},
      {"0x0007", "", 0},
      {"0x0007", "$NODEID+0x180", 0x185},
      {"0x0007", "0x80 + $NODEID", 0x85},
      {"0x0007", "$nodeid", 5},
      {"0x0005", "0xFF", 0xFF},
      {"0x0002", "-1", static_cast<uint64_t>(-1)},  // read back sign-extended
      {"0x0003", "-2", static_cast<uint64_t>(-2)},
      {"0x0003", "0xFFFE", static_cast<uint64_t>(-2)},
      {"0x0001", "1", 1},
      {"0x001B", "0xFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFF},
  };
  for (const auto& c : cases) {
    // Every case is parsed with node-ID 5, which the $NODEID cases use.
    const auto d = parse(var("2000", c.type, c.text), 5);
    EXPECT_EQ(value_of(d, 0x2000, 0), c.expected) << c.type << " " << c.text;
  }
}

TEST(CoappDictionary, StringsRealsAndOctets) {
  const auto d = parse(var("2000", "0x0009", "Hello board") + var("2001", "0x000A", "01 02ab") +
                       var("2002", "0x000F", "") + var("2003", "0x0008", "1.5"));
  EXPECT_EQ(d.dictionary.find(0x2000, 0)->value,
            std::vector<uint8_t>({'H', 'e', 'l', 'l', 'o', ' ', 'b', 'o', 'a', 'r', 'd'}));
  EXPECT_EQ(d.dictionary.find(0x2001, 0)->value, std::vector<uint8_t>({0x01, 0x02, 0xAB}));
  EXPECT_TRUE(d.dictionary.find(0x2002, 0)->value.empty());
  // 1.5 is stored as its 4-byte float in little-endian order. In the octet string above, the space
  // between byte pairs is ignored.
  EXPECT_EQ(d.dictionary.find(0x2003, 0)->value, std::vector<uint8_t>({0x00, 0x00, 0xC0, 0x3F}));
}

TEST(CoappDictionary, ArraysRecordsCompactArraysAndDcfValues) {
  const std::string text =
      "; comment\n"
      "[DeviceComissioning]\nNodeID=0x22\n"
      "[1016]\nParameterName=Consumer\nObjectType=0x8\nSubNumber=3\n"
      "[1016sub0]\nParameterName=n\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\n"
      "DefaultValue=2\n"
      "[1016sub1]\nParameterName=a\nObjectType=0x7\nDataType=0x0007\nAccessType=rw\n"
      "DefaultValue=0\nParameterValue=0x000503E8\n"
      "[1016Sub2]\nParameterName=b\nDataType=0x0007\nAccessType=RW\nDefaultValue=$NODEID\n"
      "[1F84]\nParameterName=Device type\nObjectType=0x8\nDataType=0x0007\nAccessType=rw\n"
      "DefaultValue=7\nCompactSubObj=3\n"
      "[1F84Value]\nNrOfEntries=1\n2=0x00020192\n"
      "[1F84Name]\nNrOfEntries=1\n3=Third\n";
  const auto d = parse(text);
  EXPECT_EQ(d.node_id, 0x22);
  EXPECT_EQ(value_of(d, 0x1016, 0), 2u);
  EXPECT_EQ(value_of(d, 0x1016, 1), 0x000503E8u);  // ParameterValue wins
  EXPECT_EQ(value_of(d, 0x1016, 2), 0x22u);        // $NODEID of the DCF
  EXPECT_EQ(d.dictionary.find(0x1016, 0)->access, lely::co::Access::RO);
  // CompactSubObj=3 creates a read-only count of 3 in sub 0 and subs 1 to 3 with the default 7.
  // The Value section overrides sub 2, the Name section names sub 3, and no sub 4 exists.
  EXPECT_EQ(value_of(d, 0x1F84, 0), 3u);
  EXPECT_EQ(d.dictionary.find(0x1F84, 0)->access, lely::co::Access::RO);
  EXPECT_EQ(value_of(d, 0x1F84, 1), 7u);
  EXPECT_EQ(value_of(d, 0x1F84, 2), 0x00020192u);
  EXPECT_EQ(d.dictionary.find(0x1F84, 3)->name, "Third");
  EXPECT_EQ(d.dictionary.find(0x1F84, 4), nullptr);
  // An explicit node-ID wins over the DCF's.
  EXPECT_EQ(parse(text, 3).node_id, 3);
  EXPECT_EQ(value_of(parse(text, 3), 0x1016, 2), 3u);
}

TEST(CoappDictionary, MalformedFilesNameTheLine) {
  const struct {
    const char* text;
    const char* fragment;
  } cases[] = {
      {"[2000\nDataType=7\n", "test.eds:1"},
      {"[2000]\nDataType\n", "test.eds:2"},
      {"x=1\n", "test.eds:1"},
      {"[2000]\nDataType=0x0007\nAccessType=rw\nDefaultValue=12q\nParameterName=x\n",
       "test.eds:4"},
      {"[2000]\nDataType=0x0007\nAccessType=maybe\nParameterName=x\n", "test.eds:3"},
      {"[2000]\nDataType=0x0077\nParameterName=x\n", "test.eds:2"},
      {"[2000]\nAccessType=rw\nParameterName=x\n", "missing DataType"},
      {"[2000]\nDataType=0x000A\nDefaultValue=123\nParameterName=x\n", "test.eds:3"},
      {"[2000]\nDataType=0x0007\nDefaultValue=1\nParameterName=x\n",
       "AccessType not specified"},
      {"[2000]\nDataType=0x0007\nAccessType=rw\n",
       "ParameterName not specified for object 0x2000"},
      {"[2000]\nParameterName=x\nObjectType=0x8\nDataType=0x0007\nAccessType=rw\n",
       "neither SubNumber nor CompactSubObj specified"},
      {"[2000]\nParameterName=x\nObjectType=0x8\nDataType=0x0007\nAccessType=rw\n"
       "SubNumber=1\nCompactSubObj=2\n",
       "both SubNumber and CompactSubObj specified"},
      {"[2000]\nParameterName=x\nObjectType=0x8\nDataType=0x0007\nAccessType=rw\n"
       "CompactSubObj=2\n[2000Value]\nNrOfEntries=1\n3=1\n", "no sub-object 3"},
  };
  // Each text must fail with invalid_argument and a message containing the fragment, which is
  // either file:line or part of the message text. For example, the unknown DefaultValue 12q is
  // reported at test.eds:4.
  for (const auto& c : cases) {
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::invalid_argument);
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  // The object lists themselves.
  const struct {
    const char* text;
    const char* fragment;
  } lists[] = {
      {"[OptionalObjects]\nSupportedObjects=1\n1=0x2000\n",
       "ParameterName not specified for object 0x2000"},
      {"[OptionalObjects]\nSupportedObjects=2\n1=0x2000\n[2000]\nParameterName=x\n"
       "DataType=0x0005\nAccessType=rw\n",
       "entry (2) missing in object list"},
      {"[MandatoryObjects]\nSupportedObjects=1\n1=0x2000\n[OptionalObjects]\n"
       "SupportedObjects=1\n1=0x2000\n[2000]\nParameterName=x\nDataType=0x0005\n"
       "AccessType=rw\n",
       "listed twice"},
  };
  // These texts carry their own object lists, so they are parsed as they are, without listed().
  for (const auto& c : lists) {
    try {
      parse_as_is(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::invalid_argument);
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(lely::co::read_device_description("/nonexistent/x.eds"), std::system_error);
}

// Inherits Device's constructors, so a device can be built straight from a description file.
class LocalDevice : public lely::canopen::Device {
 public:
  using Device::Device;
};

class CoappDeviceAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is unique to this process, so concurrent runs do not overwrite each other's file.
    path_ = lely_io_test::process_temp_path("coapp_device_access", ".eds");
    std::ofstream(path_) << listed(var("2000", "0x0007", "0x11223344") +
                                   var("2001", "0x0006", "5", "ro") + var("2002", "0x0009", "abc") +
                                   var("2003", "0x0005", "1", "const") +
                                   "[2004]\nParameterName=x\nDataType=0x0005\nAccessType=rw\n"
                                   "DefaultValue=5\nLowLimit=2\nHighLimit=10\n" +
                                   var("2005", "0x000F", "", "wo"));
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_F(CoappDeviceAccess, ReadAndWriteWithTypeAccessAndLimitChecks) {
  LocalDevice dev(path_, "", 4);
  EXPECT_EQ(dev.id(), 4);
  EXPECT_EQ(dev.Read<uint32_t>(0x2000, 0), 0x11223344u);
  dev.Write<uint32_t>(0x2000, 0, 7);
  EXPECT_EQ(dev.Read<uint32_t>(0x2000, 0), 7u);
  EXPECT_EQ(dev.Read<std::string>(0x2002, 0), "abc");
  // A string longer than its default of three characters can be written.
  dev.Write(0x2002, 0, "longer text");
  EXPECT_EQ(dev.Read<std::string>(0x2002, 0), "longer text");
  const uint8_t blob[3] = {1, 2, 3};
  dev.Write(0x2005, 0, blob, sizeof(blob));

  // Each operation must throw SdoError with the given code. Object 0x2004 has limits 2 to 10, so
  // writing 11 gives PARAM_HI and writing 1 gives PARAM_LO.
  const struct {
    const char* name;
    std::function<void()> op;
    SdoErrc code;
  } failures[] = {
      {"no object", [&] { dev.Write<uint32_t>(0x3000, 0, 1); }, SdoErrc::NO_OBJ},
      {"no sub", [&] { dev.Write<uint32_t>(0x2000, 1, 1); }, SdoErrc::NO_SUB},
      {"wrong type", [&] { dev.Write<uint16_t>(0x2000, 0, 1); }, SdoErrc::TYPE_LEN},
      {"read wrong type", [&] { (void)dev.Read<uint8_t>(0x2000, 0); }, SdoErrc::TYPE_LEN},
      {"read only", [&] { dev.Write<uint16_t>(0x2001, 0, 1); }, SdoErrc::NO_WRITE},
      {"const", [&] { dev.Write<uint8_t>(0x2003, 0, 1); }, SdoErrc::NO_WRITE},
      {"write only", [&] { (void)dev.Read<std::vector<uint8_t>>(0x2005, 0); }, SdoErrc::NO_READ},
      {"too high", [&] { dev.Write<uint8_t>(0x2004, 0, 11); }, SdoErrc::PARAM_HI},
      {"too low", [&] { dev.Write<uint8_t>(0x2004, 0, 1); }, SdoErrc::PARAM_LO},
  };
  for (const auto& f : failures) {
    try {
      f.op();
      ADD_FAILURE() << f.name;
    } catch (const lely::canopen::SdoError& e) {
      EXPECT_EQ(e.code(), lely::canopen::make_error_code(f.code)) << f.name;
    }
  }
  // The high limit itself, 10, is accepted.
  dev.Write<uint8_t>(0x2004, 0, 10);
  std::error_code ec;
  // The error_code overload reports PARAM_HI without throwing, and the refused write leaves the
  // value at 10.
  dev.Write<uint8_t>(0x2004, 0, 200, ec);
  EXPECT_EQ(ec, SdoErrc::PARAM_HI);
  EXPECT_EQ(dev.Read<uint8_t>(0x2004, 0), 10);
}

TEST(CoappDictionary, TheMastersEdsDescribesTheBridgeMaster) {
  const auto d = lely::co::read_device_description(
      std::string(VELMARIN_SOURCE_DIR) + "/canopen/master_general.eds", 1);
  const auto& od = d.dictionary;
  // NMT master that never starts the slaves itself.
  EXPECT_EQ(od.get_unsigned(0x1F80, 0) & 0x01, 1u);
  EXPECT_EQ(od.get_unsigned(0x1F80, 0) & 0x08, 0x08u);
  EXPECT_EQ(od.get_unsigned(0x1017, 0), 0u);
  // Each of these arrays holds 127 entries, one per node-ID from 1 to 127.
  for (uint16_t idx : {0x1016, 0x1028, 0x1F81, 0x1F84, 0x1F85, 0x1F86, 0x1F87, 0x1F88})
    EXPECT_EQ(od.get_unsigned(idx, 0), 127u) << std::hex << idx;
  for (uint8_t id = 1; id <= 127; ++id) {
    EXPECT_EQ(od.get_unsigned(0x1016, id), 0u);
    // Sub id of 0x1028 holds 0x80 plus the id, for example 0x85 for node 5.
    EXPECT_EQ(od.get_unsigned(0x1028, id), 0x80u + id);
    EXPECT_EQ(od.get_unsigned(0x1F81, id), 0u);
    ASSERT_NE(od.find(0x1F81, id), nullptr);
    EXPECT_TRUE(lely::co::is_writable(od.find(0x1F81, id)->access));
    EXPECT_TRUE(lely::co::is_writable(od.find(0x1016, id)->access));
  }
  // No PDOs.
  for (uint16_t idx = 0x1400; idx < 0x1C00; ++idx) EXPECT_FALSE(od.has_object(idx));
}

TEST(CoappDictionary, OnlyListedObjectsDomainsAndSubNumber) {
  const std::string text =
      "[OptionalObjects]\nSupportedObjects=3\n1=0x1F58\n2=0x1F59\n3=0x2000\n"
      // A domain object: DataType and AccessType may be left out.
      "[1F58]\nParameterName=Program\nObjectType=0x2\n"
      "[1F59]\nParameterName=Data\nObjectType=0x2\nDataType=0x000F\nAccessType=ro\n"
      "DefaultValue=0A0B\n"
      // SubNumber counts the sub-sections that have a ParameterName.
      "[2000]\nParameterName=Record\nObjectType=0x9\nSubNumber=2\n"
      "[2000sub0]\nParameterName=n\nDataType=0x0005\nAccessType=ro\nDefaultValue=3\n"
      "[2000sub1]\nDataType=0x0007\nAccessType=rw\n"
      "[2000sub2]\nParameterName=b\nDataType=0x0007\nAccessType=rw\nDefaultValue=2\n"
      "[2000sub3]\nParameterName=c\nDataType=0x0007\nAccessType=rw\nDefaultValue=3\n"
      // Not listed: not an object of the device.
      "[2001]\nParameterName=x\nDataType=0x0007\nAccessType=rw\n";
  const auto d = parse_as_is(text);
  const auto* program = d.dictionary.find(0x1F58, 0);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->type, DataType::DOMAIN);
  // A domain without AccessType defaults to RW, and without DefaultValue it is empty.
  EXPECT_EQ(program->access, lely::co::Access::RW);
  EXPECT_TRUE(program->value.empty());
  EXPECT_EQ(d.dictionary.find(0x1F59, 0)->value, std::vector<uint8_t>({0x0A, 0x0B}));
  EXPECT_EQ(d.dictionary.find(0x1F59, 0)->access, lely::co::Access::RO);
  EXPECT_EQ(value_of(d, 0x2000, 0), 3u);
  // sub1 has no ParameterName, so it is not counted. SubNumber=2 is then used up by sub0 and sub2,
  // which leaves sub3 out even though it is named.
  EXPECT_EQ(d.dictionary.find(0x2000, 1), nullptr);
  EXPECT_EQ(value_of(d, 0x2000, 2), 2u);
  EXPECT_EQ(d.dictionary.find(0x2000, 3), nullptr);
  // Object 0x2001 appears in neither object list, so its section is ignored.
  EXPECT_FALSE(d.dictionary.has_object(0x2001));
}

TEST(CoappDictionary, TheOtaMastersEdsDescribesAQuietDownloadMaster) {
  const auto d = lely::co::read_device_description(
      std::string(VELMARIN_SOURCE_DIR) + "/config/ota_master.eds", 126);
  const auto& od = d.dictionary;
  // NMT master that stays pre-operational and starts no node.
  ASSERT_NE(od.find(0x1F80, 0), nullptr);
  EXPECT_EQ(od.find(0x1F80, 0)->type, DataType::UNSIGNED32);
  EXPECT_EQ(od.get_unsigned(0x1F80, 0), 0x0Du);
  EXPECT_EQ(od.get_unsigned(0x1017, 0, 1), 0u);
  EXPECT_FALSE(od.has_object(0x1016));
  for (uint16_t idx = 0x1400; idx < 0x1C00; ++idx) EXPECT_FALSE(od.has_object(idx));

  const struct {
    uint16_t idx;
    DataType type;
    uint64_t value;
  } arrays[] = {
      {0x1F26, DataType::UNSIGNED32, 0},    {0x1F27, DataType::UNSIGNED32, 0},
      {0x1F55, DataType::UNSIGNED32, 0},    {0x1F58, DataType::DOMAIN, 0},
      {0x1F81, DataType::UNSIGNED32, 0x11}, {0x1F84, DataType::UNSIGNED32, 0},
      {0x1F85, DataType::UNSIGNED32, 0},    {0x1F86, DataType::UNSIGNED32, 0},
      {0x1F87, DataType::UNSIGNED32, 0},    {0x1F88, DataType::UNSIGNED32, 0},
  };
  // For each array, sub 0 must be a read-only UNSIGNED8 count of 127, and subs 1 to 127 must be
  // writable with the listed type and default. Domains must be empty, and sub 128 must not exist.
  for (const auto& a : arrays) {
    SCOPED_TRACE(::testing::Message() << std::hex << a.idx);
    const auto* count = od.find(a.idx, 0);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->type, DataType::UNSIGNED8);
    EXPECT_EQ(count->access, lely::co::Access::RO);
    EXPECT_EQ(od.get_unsigned(a.idx, 0), 127u);
    for (unsigned id = 1; id <= 127; ++id) {
      const auto* sub = od.find(a.idx, static_cast<uint8_t>(id));
      ASSERT_NE(sub, nullptr) << id;
      EXPECT_EQ(sub->type, a.type);
      EXPECT_TRUE(lely::co::is_writable(sub->access));
      if (a.type == DataType::DOMAIN)
        EXPECT_TRUE(sub->value.empty()) << id;
      else
        EXPECT_EQ(od.get_unsigned(a.idx, static_cast<uint8_t>(id)), a.value) << id;
    }
    EXPECT_EQ(od.find(a.idx, 128), nullptr);
  }
}

}  // namespace
