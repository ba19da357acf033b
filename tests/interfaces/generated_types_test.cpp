// Shape of the generated types (names, traits, defaults, constants) and CDR
// round trips of every type with random contents.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <std_msgs/msg/u_int16.hpp>
#include <velmarin_interfaces/all_types.hpp>
#include <velmarin_test_msgs/msg/arrays.hpp>
#include <velmarin_test_msgs/msg/defaults.hpp>
#include <velmarin_test_msgs/msg/empty.hpp>
#include <velmarin_test_msgs/srv/echo.hpp>

namespace
{

namespace cdr = velmarin_interfaces::cdr;
using Bytes = std::vector<std::uint8_t>;

TEST(GeneratedTypes, NamesFollowRos2Conventions)
{
  using rosidl_generator_traits::data_type;
  using rosidl_generator_traits::name;
  // name uses the package/msg/Type form, data_type uses the C++ scope, and dds_type_name adds a
  // dds_ namespace and a trailing underscore. Service halves get the _Request_ and _Response_
  // suffixes.
  EXPECT_STREQ(name<std_msgs::msg::Bool>(), "std_msgs/msg/Bool");
  EXPECT_STREQ(data_type<std_msgs::msg::UInt16>(), "std_msgs::msg::UInt16");
  EXPECT_STREQ(cdr::TypeSupport<std_msgs::msg::Bool>::dds_type_name, "std_msgs::msg::dds_::Bool_");
  EXPECT_STREQ(name<velmarin_protocol::srv::BoardOperate>(), "velmarin_protocol/srv/BoardOperate");
  EXPECT_STREQ(cdr::TypeSupport<velmarin_protocol::srv::BoardOperate::Request>::dds_type_name,
    "velmarin_protocol::srv::dds_::BoardOperate_Request_");
  EXPECT_STREQ(cdr::TypeSupport<velmarin_protocol::srv::BoardOperate::Response>::dds_type_name,
    "velmarin_protocol::srv::dds_::BoardOperate_Response_");

  // These are checked at compile time, so a mismatch breaks the build instead of failing a test.
  static_assert(std::is_same_v<velmarin_protocol::srv::BoardOperate::Request,
    velmarin_protocol::srv::BoardOperate_Request>);
  static_assert(std::is_same_v<std_srvs::srv::SetBool::Response::SharedPtr,
    std::shared_ptr<std_srvs::srv::SetBool_Response>>);
  static_assert(std::is_same_v<std_msgs::msg::Header::ConstSharedPtr,
    std::shared_ptr<const std_msgs::msg::Header>>);
  static_assert(rosidl_generator_traits::is_message<std_msgs::msg::Header>::value);
  static_assert(rosidl_generator_traits::is_service<std_srvs::srv::SetBool>::value);
  static_assert(!rosidl_generator_traits::is_message<std_srvs::srv::SetBool>::value);
  static_assert(rosidl_generator_traits::has_fixed_size<builtin_interfaces::msg::Time>::value);
  // Header is not fixed size because its frame_id is a string, while Time has only fixed-width
  // fields.
  static_assert(!rosidl_generator_traits::has_fixed_size<std_msgs::msg::Header>::value);
  static_assert(cdr::has_type_support_v<velmarin_protocol::msg::ToolStatus>);
  static_assert(!cdr::has_type_support_v<int>);
}

TEST(GeneratedTypes, DefaultsConstantsAndZeroInitialisation)
{
  using velmarin_test_msgs::msg::Defaults;
  // Default construction applies the declared defaults, including strings that contain '#' or ',',
  // and the minimum int64.
  const Defaults defaults;
  EXPECT_TRUE(defaults.flag);
  EXPECT_EQ(defaults.number, -5);
  EXPECT_FLOAT_EQ(defaults.ratio, 0.25f);
  EXPECT_DOUBLE_EQ(defaults.scale, 2.0);
  EXPECT_EQ(defaults.text, "quoted # text");
  EXPECT_EQ(defaults.short_text, "ab");
  EXPECT_EQ(defaults.triple, (std::array<int16_t, 3>{1, -2, 3}));
  EXPECT_EQ(defaults.bytes, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(defaults.names, (std::vector<std::string>{"a", "b,c"}));
  EXPECT_EQ(defaults.big, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(defaults.plain, 0);

  EXPECT_EQ(Defaults::COUNT, 7);
  EXPECT_EQ(Defaults::LOWEST, -128);
  EXPECT_EQ(Defaults::HIGHEST, std::numeric_limits<uint64_t>::max());
  EXPECT_DOUBLE_EQ(Defaults::HALF, 0.5);
  EXPECT_STREQ(Defaults::GREETING, "hi # not a comment");

  // ZERO initialisation ignores the declared defaults: numbers become 0, strings and sequences
  // empty, fixed arrays zeroed.
  const Defaults zero(rosidl_runtime_cpp::MessageInitialization::ZERO);
  EXPECT_FALSE(zero.flag);
  EXPECT_EQ(zero.number, 0);
  EXPECT_TRUE(zero.text.empty());
  EXPECT_EQ(zero.triple, (std::array<int16_t, 3>{0, 0, 0}));
  EXPECT_TRUE(zero.bytes.empty());

  // With no declared defaults, default construction zeroes fixed arrays and nested messages as
  // well.
  const velmarin_test_msgs::msg::Arrays arrays;
  EXPECT_EQ(arrays.triple, (std::array<int16_t, 3>{0, 0, 0}));
  EXPECT_EQ(arrays.headers[1].stamp.sec, 0);

  const rcl_interfaces::msg::ParameterDescriptor descriptor;
  EXPECT_FALSE(descriptor.read_only);
  EXPECT_EQ(descriptor.type, rcl_interfaces::msg::ParameterType::PARAMETER_NOT_SET);
  EXPECT_EQ(rcl_interfaces::msg::ParameterType::PARAMETER_STRING_ARRAY, 9);
  EXPECT_STREQ(velmarin_protocol::srv::BoardStatusControl::Request::CMD_ESTOP_RECOVER,
    "estop_recover");
}

TEST(GeneratedTypes, SettersChainAndEqualityComparesEveryField)
{
  velmarin_protocol::msg::BoardStatus a;
  // Each setter returns the message by reference, which is what allows the calls to chain.
  a.set__board_name("power_board").set__node_id(3).set__online(true);
  velmarin_protocol::msg::BoardStatus b = a;
  EXPECT_EQ(a, b);
  // Changing only one field, bus_ok here and state below, must make the two messages unequal.
  b.bus_ok = true;
  EXPECT_NE(a, b);
  b = a;
  b.state = "Working";
  EXPECT_NE(a, b);
}

// Fills every field with random values within the field's declared bounds.
class RandomFiller
{
public:
  // Seeding the generator makes each seed produce the same message every time, so a failing seed
  // can be reproduced.
  explicit RandomFiller(std::uint32_t seed)
  : rng_(seed) {}

  // for_each_field calls this visitor with each field's info and a reference to the field; the
  // call is forwarded to fill with the arguments swapped.
  template<typename T>
  void operator()(const velmarin_interfaces::FieldInfo & info, T & field)
  {
    fill(field, info);
  }

  template<typename T>
  void fill_message(T & message)
  {
    cdr::TypeSupport<T>::for_each_field(message, *this);
  }

private:
  template<typename T>
  void fill(T & value, const velmarin_interfaces::FieldInfo & info)
  {
    // bool is tested before the integral branch because bool is an integral type.
    // std::vector<bool> is tested before the generic vector branch because its elements are
    // proxies that `auto &` cannot bind to.
    if constexpr (std::is_same_v<T, bool>) {
      value = coin();
    } else if constexpr (std::is_floating_point_v<T>) {
      value = static_cast<T>(std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
    } else if constexpr (std::is_integral_v<T>) {
      // mt19937 yields 32 bits per call, so two draws make 64 random bits. That is enough for any
      // integer width up to 64.
      std::uint64_t bits = rng_();
      bits = (bits << 32) | rng_();
      std::memcpy(&value, &bits, sizeof(T));
    } else if constexpr (std::is_same_v<T, std::string>) {
      // A string_bound of 0 means unbounded, and such strings are capped at 12 characters here.
      const std::size_t limit = info.string_bound ? info.string_bound : 12;
      value.resize(pick(limit));
      for (char & ch : value) {
        ch = static_cast<char>(rng_() & 0xff);  // NUL included
      }
    } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
      value.resize(pick(info.sequence_bound ? info.sequence_bound : 5));
      for (std::size_t i = 0; i < value.size(); ++i) {
        value[i] = coin();
      }
    } else if constexpr (is_vector<T>::value) {
      // Elements are filled with the same info as their sequence, so the elements of a bounded
      // string sequence also respect the string bound.
      value.resize(pick(info.sequence_bound ? info.sequence_bound : 4));
      for (auto & element : value) {
        fill(element, info);
      }
    } else if constexpr (is_array<T>::value) {
      for (auto & element : value) {
        fill(element, info);
      }
    } else {
      // Any other type is treated as a nested message and filled by recursing through its own
      // for_each_field.
      fill_message(value);
    }
  }

  template<typename T>
  struct is_vector : std::false_type {};
  template<typename E, typename A>
  struct is_vector<std::vector<E, A>>: std::true_type {};
  template<typename T>
  struct is_array : std::false_type {};
  template<typename E, std::size_t N>
  struct is_array<std::array<E, N>>: std::true_type {};

  bool coin() {return (rng_() & 1) != 0;}
  // Returns a value from 0 to limit inclusive, so both an empty value and one exactly at the bound
  // can occur.
  std::size_t pick(std::size_t limit) {return rng_() % (limit + 1);}

  std::mt19937 rng_;
};

template<typename T>
class EveryType : public ::testing::Test {};

using AllTypes = ::testing::Types<VELMARIN_INTERFACES_ALL_TYPES,
    velmarin_test_msgs::msg::Defaults, velmarin_test_msgs::msg::Arrays,
    velmarin_test_msgs::msg::Empty, velmarin_test_msgs::srv::Echo::Request,
    velmarin_test_msgs::srv::Echo::Response>;
// Every TYPED_TEST below runs once for each type in AllTypes.
TYPED_TEST_SUITE(EveryType, AllTypes);

TYPED_TEST(EveryType, RoundTripsRandomContents)
{
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    TypeParam original;
    RandomFiller(seed).fill_message(original);
    const Bytes bytes = cdr::serialize_message(original);
    // Every encoding must be at least as long as the header plus the type's minimum body size.
    ASSERT_GE(bytes.size(), cdr::kEncapsulationSize + cdr::TypeSupport<TypeParam>::min_size);
    // Decoding into a ZERO-initialised message means a field the decoder skipped would stay zero
    // and, in general, fail the comparison.
    TypeParam decoded(rosidl_runtime_cpp::MessageInitialization::ZERO);
    cdr::deserialize_message(bytes, decoded);
    ASSERT_EQ(decoded, original) << "seed " << seed;
    // Decoding into a message that already holds data replaces all of it.
    TypeParam reused;
    // Filling with a different seed gives sequences and strings of other lengths, so leftover
    // elements would show up as a mismatch.
    RandomFiller(seed + 1000).fill_message(reused);
    cdr::deserialize_message(bytes, reused);
    ASSERT_EQ(reused, original) << "seed " << seed;
  }
}

TYPED_TEST(EveryType, RefusesEveryTruncation)
{
  TypeParam original;
  RandomFiller(7).fill_message(original);
  const Bytes bytes = cdr::serialize_message(original);
  // Every prefix shorter than the full encoding must be refused. This includes the bare header,
  // because field-less types still need their placeholder byte.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    TypeParam decoded;
    EXPECT_THROW(cdr::deserialize_message(bytes.data(), size, decoded), cdr::DecodeError)
      << "accepted " << size << " of " << bytes.size() << " bytes";
  }
}

// There are no assertions on the result: decoding corrupted bytes may succeed or throw
// cdr::DecodeError, and any other exception or a crash fails the test.
TYPED_TEST(EveryType, SurvivesCorruptedBytes)
{
  std::mt19937 rng(99);
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    TypeParam original;
    RandomFiller(seed).fill_message(original);
    const Bytes bytes = cdr::serialize_message(original);
    for (int round = 0; round < 40; ++round) {
      Bytes corrupted = bytes;
      // Each round overwrites between one and four bytes.
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) {
        // Leave the encapsulation header intact so that the body is parsed.
        const std::size_t at = cdr::kEncapsulationSize +
          rng() % (corrupted.size() - cdr::kEncapsulationSize);
        corrupted[at] = static_cast<std::uint8_t>(rng());
      }
      TypeParam decoded;
      try {
        cdr::deserialize_message(corrupted, decoded);
      } catch (const cdr::DecodeError &) {
      }
    }
  }
}

}  // namespace
