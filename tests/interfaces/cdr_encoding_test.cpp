// Byte-exact CDR encodings of generated types, and refusal of malformed input.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <builtin_interfaces/msg/time.hpp>
#include <rcl_interfaces/msg/parameter_descriptor.hpp>
#include <rcl_interfaces/msg/parameter_type.hpp>
#include <rcl_interfaces/msg/parameter_value.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/header.hpp>
#include <velmarin_protocol/msg/boards_status.hpp>
#include <velmarin_protocol/msg/error_report.hpp>
#include <velmarin_protocol/srv/board_operate.hpp>
#include <velmarin_protocol/srv/robot_info_update.hpp>
#include <velmarin_test_msgs/msg/arrays.hpp>
#include <velmarin_test_msgs/srv/echo.hpp>

namespace
{

using Bytes = std::vector<std::uint8_t>;
namespace cdr = velmarin_interfaces::cdr;

// Encapsulation header of a little-endian plain CDR payload.
const Bytes kHeader{0x00, 0x01, 0x00, 0x00};

// Offsets in this file's byte comments count from the start of the body, after these four header
// bytes; alignment padding is measured from there too, so a body listed here can be checked
// against the layout rules without adding 4.
Bytes payload(Bytes body)
{
  body.insert(body.begin(), kHeader.begin(), kHeader.end());
  return body;
}

// Checks both directions: serialization must produce exactly the expected bytes, and decoding
// those bytes must give back a message equal to the original. An encoder and decoder that agree
// with each other but not with the wire layout still fail.
template<typename T>
void expect_encoding(const T & message, const Bytes & expected)
{
  EXPECT_EQ(cdr::serialize_message(message), expected);
  T decoded;
  cdr::deserialize_message(expected, decoded);
  EXPECT_EQ(decoded, message);
}

// Passes only when decoding throws cdr::DecodeError; returning normally or throwing any other
// exception type fails the test.
template<typename T>
void expect_refused(const Bytes & bytes)
{
  T decoded;
  EXPECT_THROW(cdr::deserialize_message(bytes, decoded), cdr::DecodeError);
}

// The body is the single byte 0x01, and nothing is appended after the last field, so the whole
// payload is five bytes.
TEST(CdrEncoding, BoolIsOneByteAfterTheEncapsulationHeader)
{
  std_msgs::msg::Bool message;
  message.data = true;
  expect_encoding(message, payload({0x01}));
}

// A string is a uint32 length that counts the terminating NUL, followed by the characters and the
// NUL, so "ab" takes 3 + 4 = 7 bytes.
TEST(CdrEncoding, HeaderCarriesTimeThenLengthPrefixedTerminatedString)
{
  std_msgs::msg::Header header;
  header.stamp.sec = 1;
  header.stamp.nanosec = 2;
  header.frame_id = "ab";
  expect_encoding(header, payload({
    0x01, 0x00, 0x00, 0x00,        // stamp.sec
    0x02, 0x00, 0x00, 0x00,        // stamp.nanosec
    0x03, 0x00, 0x00, 0x00,        // length including the NUL
    'a', 'b', 0x00}));
}

// The empty frame_id still costs a length of 1 plus a NUL (offsets 8..12), so three bytes pad
// source's length to 16. One-byte fields need no padding at 23 and 24 (severity FATAL encodes as
// 3), but the 4-byte code must start at 28, stored little-endian as 00 81 00 00.
TEST(CdrEncoding, ErrorReportPadsTheCodeToFourBytes)
{
  velmarin_protocol::msg::ErrorReport report;
  report.header.stamp.sec = -1;
  report.header.stamp.nanosec = 0;
  report.header.frame_id = "";
  report.source = "pb";
  report.node_id = 0x21;
  report.severity = velmarin_protocol::msg::ErrorReport::SEVERITY_FATAL;
  report.code = 0x8100;
  report.text = "x";
  expect_encoding(report, payload({
    0xff, 0xff, 0xff, 0xff,        // stamp.sec -1
    0x00, 0x00, 0x00, 0x00,        // stamp.nanosec
    0x01, 0x00, 0x00, 0x00, 0x00,  // frame_id "" (offset 8)
    0x00, 0x00, 0x00,              // padding to 16
    0x03, 0x00, 0x00, 0x00, 'p', 'b', 0x00,  // source
    0x21,                          // node_id (offset 23)
    0x03,                          // severity (offset 24)
    0x00, 0x00, 0x00,              // padding to 28
    0x00, 0x81, 0x00, 0x00,        // code
    0x02, 0x00, 0x00, 0x00, 'x', 0x00}));
}

// int64 fields align to 8 counted from the body start, not from the file start: from_value sits at
// body offset 32, which is file offset 36. Sequence counts are uint32 and align only to 4.
// PARAMETER_INTEGER encodes as 0x02.
TEST(CdrEncoding, EightByteFieldsAlignToEightFromThePayloadStart)
{
  rcl_interfaces::msg::ParameterDescriptor descriptor;
  descriptor.name = "a";
  descriptor.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
  descriptor.dynamic_typing = true;
  rcl_interfaces::msg::IntegerRange range;
  range.from_value = 1;
  range.to_value = 10;
  range.step = 1;
  descriptor.integer_range.push_back(range);
  expect_encoding(descriptor, payload({
    0x02, 0x00, 0x00, 0x00, 'a', 0x00,  // name (0..5)
    0x02,                                // type (6)
    0x00,                                // padding to 8
    0x01, 0x00, 0x00, 0x00, 0x00,        // description "" (8..12)
    0x00, 0x00, 0x00,                    // padding to 16
    0x01, 0x00, 0x00, 0x00, 0x00,        // additional_constraints "" (16..20)
    0x00,                                // read_only (21)
    0x01,                                // dynamic_typing (22)
    0x00,                                // padding to 24
    0x00, 0x00, 0x00, 0x00,              // floating_point_range: none
    0x01, 0x00, 0x00, 0x00,              // integer_range: one (28..31)
    0x01, 0, 0, 0, 0, 0, 0, 0,           // from_value (32)
    0x0a, 0, 0, 0, 0, 0, 0, 0,           // to_value
    0x01, 0, 0, 0, 0, 0, 0, 0}));        // step
}

// A byte sequence is a count followed by its raw bytes, with no per-element padding. Each string
// length still aligns to 4, so "m" ending at 6 is followed by two padding bytes.
TEST(CdrEncoding, SequencesOfBytesAndOfNestedTypes)
{
  velmarin_protocol::srv::BoardOperate::Request request;
  request.device_name = "m";
  request.operation = "go";
  request.payload = {0x10, 0x20, 0x30};
  expect_encoding(request, payload({
    0x02, 0x00, 0x00, 0x00, 'm', 0x00,
    0x00, 0x00,                          // padding to 8
    0x03, 0x00, 0x00, 0x00, 'g', 'o', 0x00,
    0x00,                                // padding to 16
    0x03, 0x00, 0x00, 0x00, 0x10, 0x20, 0x30}));

  // One BoardStatus is 16 bytes. Its first field is a string length, so each entry aligns to 4.
  velmarin_protocol::msg::BoardsStatus status;
  status.header.frame_id = "";
  velmarin_protocol::msg::BoardStatus board;
  board.board_name = "p";
  board.node_id = 5;
  board.state = "W";
  board.online = true;
  board.bus_ok = false;
  status.boards = {board, board};
  // This entry is laid out relative to its own start. It can be reused for both boards because
  // nothing inside needs more than 4-byte alignment, and both starts (20 and 36) are multiples of
  // 4.
  const Bytes entry{
    0x02, 0x00, 0x00, 0x00, 'p', 0x00,   // board_name
    0x05,                                // node_id
    0x00,                                // padding
    0x02, 0x00, 0x00, 0x00, 'W', 0x00,   // state
    0x01, 0x00};                         // online, bus_ok
  // An all-zero stamp is eight bytes: sec then nanosec.
  Bytes expected{
    0, 0, 0, 0, 0, 0, 0, 0,              // stamp
    0x01, 0x00, 0x00, 0x00, 0x00,        // frame_id ""
    0x00, 0x00, 0x00,                    // padding to 16
    0x02, 0x00, 0x00, 0x00};             // two boards (16..19), first at 20
  expected.insert(expected.end(), entry.begin(), entry.end());  // 20..35
  expected.insert(expected.end(), entry.begin(), entry.end());  // 36..51, both 4-aligned
  expect_encoding(status, payload(expected));
}

// Fixed arrays (triple, flags, headers) carry no count, while bounded and unbounded sequences do.
// -2 as int16 is fe ff, and 0.5 as a double is 0x3fe0000000000000, stored little-endian at the
// 8-aligned offset 24. A field-less struct, alone or as a sequence element, still occupies one
// zero byte.
TEST(CdrEncoding, FixedArraysHaveNoCountAndEmptyStructsOneByte)
{
  velmarin_test_msgs::msg::Arrays arrays;
  arrays.triple = {1, -2, 3};
  arrays.flags = {true, false};
  arrays.short_names = {"ab"};
  arrays.values = {0.5};
  arrays.headers[0].frame_id = "f";
  arrays.headers[1].stamp.sec = 7;
  arrays.empties.resize(2);
  arrays.switches = {true};
  expect_encoding(arrays, payload({
    0x01, 0x00, 0xfe, 0xff, 0x03, 0x00,  // triple (0..5)
    0x01, 0x00,                          // flags (6, 7)
    0x01, 0x00, 0x00, 0x00,              // short_names: one (8)
    0x03, 0x00, 0x00, 0x00, 'a', 'b', 0x00,  // (12..18)
    0x00,                                // padding to 20
    0x01, 0x00, 0x00, 0x00,              // values: one (20)
    0, 0, 0, 0, 0, 0, 0xe0, 0x3f,        // 0.5 at 24
    0, 0, 0, 0, 0, 0, 0, 0,              // headers[0].stamp (32)
    0x02, 0x00, 0x00, 0x00, 'f', 0x00,   // headers[0].frame_id (40..45)
    0x00, 0x00,                          // padding to 48
    0x07, 0, 0, 0, 0, 0, 0, 0,           // headers[1].stamp (48)
    0x01, 0x00, 0x00, 0x00, 0x00,        // headers[1].frame_id (56..60)
    0x00,                                // empty (61)
    0x00, 0x00,                          // padding to 64
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00,  // empties: two one-byte structs
    0x00, 0x00,                          // padding to 72
    0x01, 0x00, 0x00, 0x00, 0x01}));     // switches
}

// A request with no fields encodes a single 0x00 byte rather than an empty body.
TEST(CdrEncoding, EmptyRequestCarriesItsPlaceholderByte)
{
  velmarin_test_msgs::srv::Echo::Request request;
  expect_encoding(request, payload({0x00}));
}

// The test round-trips the value and then relies on the total size: four header bytes plus a body
// that ends right after the fifth count at 48..51. Padding before any of the empty double or int64
// sequences would make the size larger than 56.
TEST(CdrEncoding, EmptySequenceOfEightByteElementsAddsNoPadding)
{
  rcl_interfaces::msg::ParameterValue value;
  value.string_value = "s";
  const Bytes bytes = cdr::serialize_message(value);
  rcl_interfaces::msg::ParameterValue decoded;
  cdr::deserialize_message(bytes, decoded);
  EXPECT_EQ(decoded, value);
  // type (0), bool (1), int64 (8), double (16), string "s" (24..29), then the
  // counts of five empty sequences at 32, 36, 40, 44 and 48, none padded to 8.
  EXPECT_EQ(bytes.size(), 4u + 52u);
}

TEST(CdrEncoding, BinaryPayloadWithNulBytesSurvivesInAString)
{
  velmarin_protocol::srv::RobotInfoUpdate::Request request;
  request.stamp.sec = 3;
  // The explicit length of 5 is needed because constructing from the literal alone would stop at
  // the first NUL and keep only one character.
  request.robot_info = std::string("\x08\x00\x12\x00\xff", 5);
  const Bytes bytes = cdr::serialize_message(request);
  velmarin_protocol::srv::RobotInfoUpdate::Request decoded;
  cdr::deserialize_message(bytes, decoded);
  // The size check catches a decoder that stops the string at the embedded NUL instead of using
  // the length prefix.
  EXPECT_EQ(decoded.robot_info.size(), 5u);
  EXPECT_EQ(decoded, request);
}

// An encapsulation of 00 00 selects big-endian. nanosec's bytes 00 00 01 00 must read as 256; read
// little-endian they would give 65536.
TEST(CdrDecoding, ReadsBigEndianPayloads)
{
  std_msgs::msg::Header header;
  cdr::deserialize_message(Bytes{
    0x00, 0x00, 0x00, 0x00,              // big-endian plain CDR
    0x00, 0x00, 0x00, 0x01,
    0x00, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x02, 'x', 0x00}, header);
  EXPECT_EQ(header.stamp.sec, 1);
  EXPECT_EQ(header.stamp.nanosec, 256u);
  EXPECT_EQ(header.frame_id, "x");
}

TEST(CdrDecoding, IgnoresTrailingPadding)
{
  std_msgs::msg::Bool message;
  // The options byte is 3 and three bytes follow the bool. The decoder accepts this, so it does
  // not require every input byte to be consumed.
  cdr::deserialize_message(Bytes{0x00, 0x01, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00}, message);
  EXPECT_TRUE(message.data);
}

TEST(CdrDecoding, RefusesMalformedInput)
{
  // Header, encapsulation and strings.
  expect_refused<std_msgs::msg::Bool>({});
  // Shorter than the four-byte encapsulation header.
  expect_refused<std_msgs::msg::Bool>({0x00, 0x01, 0x00});
  expect_refused<std_msgs::msg::Bool>({0x00, 0x01, 0x00, 0x00});            // no field
  expect_refused<std_msgs::msg::Bool>({0x00, 0x07, 0x00, 0x00, 0x01});      // XCDR2
  // A first byte of 0x01 is not a representation this decoder accepts.
  expect_refused<std_msgs::msg::Bool>({0x01, 0x01, 0x00, 0x00, 0x01});
  expect_refused<std_msgs::msg::Header>(payload({
    0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}));       // no NUL
  expect_refused<std_msgs::msg::Header>(payload({
    0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'a', 0x00}));           // length > input
  // A string length of 0x80000000 with no characters after it.
  expect_refused<std_msgs::msg::Header>(payload({
    0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x80}));                      // 2 GiB string
}

// Each case passes only with cdr::DecodeError, so a decoder that tried to reserve the announced
// count and failed with an allocation error would fail the test.
TEST(CdrDecoding, RefusesForgedSequenceLengthsBeforeAllocating)
{
  // 0xffffffff boards of at least 12 bytes each cannot follow in 4 bytes.
  expect_refused<velmarin_protocol::msg::BoardsStatus>(payload({
    0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x00, 0, 0, 0,
    0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}));
  // 3 boards announced, bytes for less than one.
  expect_refused<velmarin_protocol::msg::BoardsStatus>(payload({
    0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x00, 0, 0, 0,
    0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 'p', 0x00}));
  // 0x40000000 payload bytes announced.
  expect_refused<velmarin_protocol::srv::BoardOperate::Request>(payload({
    0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x40, 0x01}));
}

TEST(CdrDecoding, EnforcesDeclaredBounds)
{
  rcl_interfaces::msg::ParameterDescriptor descriptor;
  descriptor.floating_point_range.resize(2);  // declared [<=1]
  // The encoder checks sequence bounds itself and throws cdr::EncodeError instead of writing an
  // out-of-bound count.
  EXPECT_THROW(cdr::serialize_message(descriptor), cdr::EncodeError);

  // The same message with the bound broken on the wire.
  descriptor.floating_point_range.resize(1);
  // The message is serialized valid with one range, then its count is patched to 2.
  Bytes bytes = cdr::serialize_message(descriptor);
  // floating_point_range's count sits at offset 24 of the body (see above).
  ASSERT_EQ(bytes[4 + 24], 0x01);
  bytes[4 + 24] = 0x02;
  // Appending the 24 bytes of a second range means the refusal has to come from the declared
  // bound, not from running out of input.
  bytes.insert(bytes.end(), 24, 0x00);  // room for a second range
  expect_refused<rcl_interfaces::msg::ParameterDescriptor>(bytes);

  velmarin_test_msgs::msg::Arrays arrays;
  // The string bound counts characters without the NUL.
  arrays.short_names = {"abcd"};  // string<=3
  EXPECT_THROW(cdr::serialize_message(arrays), cdr::EncodeError);
  // Each name fits, but three names exceed the sequence bound of 2.
  arrays.short_names = {"a", "b", "c"};  // [<=2]
  EXPECT_THROW(cdr::serialize_message(arrays), cdr::EncodeError);
}

TEST(CdrDecoding, BoundedStringReaderRefusesLongerStrings)
{
  Bytes body{0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 0x00};
  std::string value;
  // The Reader runs directly over a body that has no encapsulation header. The read_string bound
  // counts characters: "abcd" (length field 5, including the NUL) fits a bound of 4 but is refused
  // with 3.
  cdr::Reader fits(body.data(), body.size(), false);
  fits.read_string(value, 4);
  EXPECT_EQ(value, "abcd");
  cdr::Reader too_long(body.data(), body.size(), false);
  EXPECT_THROW(too_long.read_string(value, 3), cdr::DecodeError);
}

}  // namespace
