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

DeviceDescription parse(const std::string& text, uint8_t id = 0xFF) {
  std::istringstream in(text);
  return parse_device_description(in, "test.eds", id);
}

uint64_t value_of(const DeviceDescription& d, uint16_t idx, uint8_t sub) {
  return d.dictionary.get_unsigned(idx, sub, 0xDEADBEEF);
}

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
      {"[2000]\nDataType=0x0007\nAccessType=rw\nDefaultValue=12q\n", "test.eds:4"},
      {"[2000]\nDataType=0x0007\nAccessType=maybe\n", "test.eds:3"},
      {"[2000]\nDataType=0x0077\n", "test.eds:2"},
      {"[2000]\nAccessType=rw\n", "missing DataType"},
      {"[2000]\nDataType=0x000A\nDefaultValue=123\n", "test.eds:3"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::invalid_argument);
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(lely::co::read_device_description("/nonexistent/x.eds"), std::system_error);
}

class LocalDevice : public lely::canopen::Device {
 public:
  using Device::Device;
};

class CoappDeviceAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = lely_io_test::process_temp_path("coapp_device_access", ".eds");
    std::ofstream(path_) << var("2000", "0x0007", "0x11223344") + var("2001", "0x0006", "5", "ro") +
                                var("2002", "0x0009", "abc") + var("2003", "0x0005", "1", "const") +
                                "[2004]\nDataType=0x0005\nAccessType=rw\nDefaultValue=5\n"
                                "LowLimit=2\nHighLimit=10\n" +
                                var("2005", "0x000F", "", "wo");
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
  dev.Write(0x2002, 0, "longer text");
  EXPECT_EQ(dev.Read<std::string>(0x2002, 0), "longer text");
  const uint8_t blob[3] = {1, 2, 3};
  dev.Write(0x2005, 0, blob, sizeof(blob));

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
  dev.Write<uint8_t>(0x2004, 0, 10);
  std::error_code ec;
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
  for (uint16_t idx : {0x1016, 0x1028, 0x1F81, 0x1F84, 0x1F85, 0x1F86, 0x1F87, 0x1F88})
    EXPECT_EQ(od.get_unsigned(idx, 0), 127u) << std::hex << idx;
  for (uint8_t id = 1; id <= 127; ++id) {
    EXPECT_EQ(od.get_unsigned(0x1016, id), 0u);
    EXPECT_EQ(od.get_unsigned(0x1028, id), 0x80u + id);
    EXPECT_EQ(od.get_unsigned(0x1F81, id), 0u);
    ASSERT_NE(od.find(0x1F81, id), nullptr);
    EXPECT_TRUE(lely::co::is_writable(od.find(0x1F81, id)->access));
    EXPECT_TRUE(lely::co::is_writable(od.find(0x1016, id)->access));
  }
  // No PDOs.
  for (uint16_t idx = 0x1400; idx < 0x1C00; ++idx) EXPECT_FALSE(od.has_object(idx));
}

}  // namespace
