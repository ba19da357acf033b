/*
 * Tests the node parameter API: declaring with defaults, overrides and descriptors, typed reads
 * and their exceptions, setting with type, range and read-only checks, atomic versus per-parameter
 * batches, statically typed declaration without a value, undeclaring, set callbacks, automatic and
 * undeclared parameters, listing by prefix and depth, and ParameterValue formatting. Each test
 * builds its own node through ParametersTest::make_node, or constructs a differently named node
 * when it needs a second one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <rcl_interfaces/srv/list_parameters.hpp>
#include <rclcpp/rclcpp.hpp>

#include "ros_fixture.hpp"

using ::testing::HasSubstr;
using rclcpp::ParameterValue;

namespace
{

class ParametersTest : public RosTest
{
protected:
  rclcpp::Node::SharedPtr make_node(const rclcpp::NodeOptions & options = rclcpp::NodeOptions())
  {
    // Every node from this helper is named param_node; only the options vary.
    return std::make_shared<rclcpp::Node>("param_node", options);
  }
};

TEST_F(ParametersTest, DeclareReturnsDefaultOfEachType)
{
  auto node = make_node();
  // declare_parameter returns the effective value, which equals the default when no override
  // exists.
  EXPECT_EQ(node->declare_parameter("b", true), true);
  // An int literal is declared as an integer parameter and read back as int64_t.
  const int64_t i = node->declare_parameter("i", 5);
  EXPECT_EQ(i, 5);
  EXPECT_DOUBLE_EQ(node->declare_parameter("d", 2.5), 2.5);
  EXPECT_EQ(node->declare_parameter("s", std::string("text")), "text");
  // A C string default is stored with string type, as the later string reads show.
  EXPECT_EQ(node->declare_parameter("c", "chars"), "chars");
  EXPECT_EQ(
    node->declare_parameter("ba", std::vector<uint8_t>{1, 2}), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(
    node->declare_parameter("bb", std::vector<bool>{true, false}),
    (std::vector<bool>{true, false}));
  EXPECT_EQ(
    node->declare_parameter("ia", std::vector<int64_t>{1, 2, 3}),
    (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(
    node->declare_parameter("da", std::vector<double>{0.5}), (std::vector<double>{0.5}));
  EXPECT_EQ(
    node->declare_parameter("sa", std::vector<std::string>{"a", "b"}),
    (std::vector<std::string>{"a", "b"}));

  EXPECT_TRUE(node->get_parameter("b").as_bool());
  EXPECT_EQ(node->get_parameter("i").as_int(), 5);
  EXPECT_EQ(node->get_parameter("i").get_type(), rclcpp::PARAMETER_INTEGER);
  EXPECT_EQ(node->get_parameter("i").get_type_name(), "integer");
  EXPECT_DOUBLE_EQ(node->get_parameter("d").as_double(), 2.5);
  EXPECT_EQ(node->get_parameter("s").as_string(), "text");
  EXPECT_EQ(node->get_parameter("ia").as_integer_array(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(node->get_parameter("sa").as_string_array(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(node->get_parameter("bb").as_bool_array(), (std::vector<bool>{true, false}));
  EXPECT_EQ(node->get_parameter("da").as_double_array(), (std::vector<double>{0.5}));
  EXPECT_EQ(node->get_parameter("ba").as_byte_array(), (std::vector<uint8_t>{1, 2}));
  // get_value<int> reads the integer parameter into an int without throwing.
  EXPECT_EQ(node->get_parameter("i").get_value<int>(), 5);
  EXPECT_EQ(node->get_parameter("s").get_value<std::string>(), "text");
}

TEST_F(ParametersTest, ReadingAsAnotherTypeThrowsWithBothTypeNames)
{
  auto node = make_node();
  node->declare_parameter("name", "text");
  try {
    node->get_parameter("name").as_int();
    FAIL() << "expected ParameterTypeException";
  } catch (const rclcpp::ParameterTypeException & e) {
    // The message names the requested type first, then the stored one.
    EXPECT_STREQ(e.what(), "expected [integer] got [string]");
  }
  EXPECT_THROW(node->get_parameter("name").as_bool(), rclcpp::ParameterTypeException);
  EXPECT_THROW(node->get_parameter("name").get_value<double>(), rclcpp::ParameterTypeException);
  int64_t out = 0;
  // When the parameter is declared with another type, the typed out-parameter overload throws
  // rather than returning false.
  EXPECT_THROW(node->get_parameter("name", out), rclcpp::ParameterTypeException);
}

TEST_F(ParametersTest, OverrideFromOptionsReplacesDefault)
{
  rclcpp::NodeOptions options;
  // Overrides given as a list and appended one by one both replace the defaults passed to
  // declare_parameter.
  options.parameter_overrides({{"rate", 50}, {"label", "over"}});
  options.append_parameter_override("ratio", 0.25);
  auto node = make_node(options);
  EXPECT_EQ(node->declare_parameter("rate", 10), 50);
  EXPECT_EQ(node->declare_parameter("label", "default"), "over");
  EXPECT_DOUBLE_EQ(node->declare_parameter("ratio", 1.0), 0.25);
  // ignore_override keeps the default.
  rclcpp::NodeOptions again;
  again.parameter_overrides({{"rate", 50}});
  auto other = std::make_shared<rclcpp::Node>("other", again);
  EXPECT_EQ(
    other->declare_parameter("rate", 10, rcl_interfaces::msg::ParameterDescriptor(), true), 10);
}

TEST_F(ParametersTest, OverrideOfWrongTypeRaisesInvalidParameterType)
{
  rclcpp::NodeOptions options;
  options.parameter_overrides({{"rate", "fast"}});
  auto node = make_node(options);
  try {
    // A string override for an integer default makes declare throw, and the parameter is left
    // undeclared.
    node->declare_parameter("rate", 10);
    FAIL() << "expected InvalidParameterTypeException";
  } catch (const rclcpp::exceptions::InvalidParameterTypeException & e) {
    EXPECT_STREQ(
      e.what(),
      "parameter 'rate' has invalid type: Wrong parameter type, parameter {rate} is of type "
      "{integer}, setting it to {string} is not allowed.");
  }
  EXPECT_FALSE(node->has_parameter("rate"));
}

TEST_F(ParametersTest, DeclaringTwiceOrWithEmptyNameThrows)
{
  auto node = make_node();
  node->declare_parameter("x", 1);
  try {
    node->declare_parameter("x", 2);
    FAIL() << "expected ParameterAlreadyDeclaredException";
  } catch (const rclcpp::exceptions::ParameterAlreadyDeclaredException & e) {
    EXPECT_STREQ(e.what(), "parameter 'x' has already been declared");
  }
  // An empty name is rejected with InvalidParametersException rather than being declared.
  EXPECT_THROW(node->declare_parameter("", 1), rclcpp::exceptions::InvalidParametersException);
}

TEST_F(ParametersTest, UndeclaredParametersCannotBeReadOrSet)
{
  auto node = make_node();
  EXPECT_FALSE(node->has_parameter("missing"));
  EXPECT_THROW(node->get_parameter("missing"), rclcpp::exceptions::ParameterNotDeclaredException);
  rclcpp::Parameter out;
  EXPECT_FALSE(node->get_parameter("missing", out));
  int64_t value = 7;
  // Both overloads return false for an undeclared name and leave their output untouched, so value
  // stays 7.
  EXPECT_FALSE(node->get_parameter("missing", value));
  EXPECT_EQ(value, 7);
  // get_parameter_or returns the supplied alternative when the name is not declared.
  EXPECT_EQ(node->get_parameter_or("missing", int64_t{3}), 3);
  try {
    node->set_parameter(rclcpp::Parameter("missing", 1));
    FAIL() << "expected ParameterNotDeclaredException";
  } catch (const rclcpp::exceptions::ParameterNotDeclaredException & e) {
    EXPECT_STREQ(e.what(), "parameter 'missing' cannot be set because it was not declared");
  }
}

TEST_F(ParametersTest, SetChecksTypeRangeAndReadOnly)
{
  auto node = make_node();
  node->declare_parameter("count", 1);
  auto ok = node->set_parameter(rclcpp::Parameter("count", 4));
  EXPECT_TRUE(ok.successful);
  EXPECT_EQ(node->get_parameter("count").as_int(), 4);

  // A failed set reports the reason in the result instead of throwing and keeps the old value of
  // 4.
  auto wrong = node->set_parameter(rclcpp::Parameter("count", "four"));
  EXPECT_FALSE(wrong.successful);
  EXPECT_EQ(
    wrong.reason,
    "Wrong parameter type, parameter {count} is of type {integer}, setting it to {string} is "
    "not allowed.");
  EXPECT_EQ(node->get_parameter("count").as_int(), 4);

  rcl_interfaces::msg::ParameterDescriptor ranged;
  rcl_interfaces::msg::IntegerRange range;
  range.from_value = 0;
  range.to_value = 10;
  // The range is 0 to 10 in steps of 2. 10 is accepted, 3 is off the step and rejected on set, and
  // 12 is above to_value, so declaring with it throws.
  range.step = 2;
  ranged.integer_range.push_back(range);
  node->declare_parameter("even", 2, ranged);
  EXPECT_TRUE(node->set_parameter(rclcpp::Parameter("even", 10)).successful);
  auto odd = node->set_parameter(rclcpp::Parameter("even", 3));
  EXPECT_FALSE(odd.successful);
  EXPECT_EQ(odd.reason, "Parameter {even} doesn't comply with integer range.");
  EXPECT_THROW(
    node->declare_parameter("too_big", 12, ranged),
    rclcpp::exceptions::InvalidParameterValueException);

  rcl_interfaces::msg::ParameterDescriptor fixed;
  // read_only lets the parameter be declared with a value, but a later set fails and 1.5 remains.
  fixed.read_only = true;
  node->declare_parameter("fixed", 1.5, fixed);
  EXPECT_FALSE(node->set_parameter(rclcpp::Parameter("fixed", 2.5)).successful);
  EXPECT_DOUBLE_EQ(node->get_parameter("fixed").as_double(), 1.5);

  // Atomic set: one bad value changes nothing.
  auto atomic = node->set_parameters_atomically(
    {rclcpp::Parameter("count", 9), rclcpp::Parameter("even", 5)});
  EXPECT_FALSE(atomic.successful);
  EXPECT_EQ(node->get_parameter("count").as_int(), 4);
  auto each = node->set_parameters({rclcpp::Parameter("count", 9), rclcpp::Parameter("even", 5)});
  ASSERT_EQ(each.size(), 2u);
  EXPECT_TRUE(each[0].successful);
  EXPECT_FALSE(each[1].successful);
  EXPECT_EQ(node->get_parameter("count").as_int(), 9);
}

TEST_F(ParametersTest, StaticallyTypedDeclarationWithoutDefault)
{
  rclcpp::NodeOptions options;
  options.parameter_overrides({{"given", 42}});
  auto node = make_node(options);
  // Without a default, the override of 42 supplies the value. "absent" has none, so declare
  // throws, yet the name stays declared but unreadable.
  EXPECT_EQ(node->declare_parameter<int64_t>("given"), 42);
  EXPECT_THROW(
    node->declare_parameter<int64_t>("absent"),
    rclcpp::exceptions::UninitializedStaticallyTypedParameterException);
  // Declared, but without a value.
  EXPECT_TRUE(node->has_parameter("absent"));
  EXPECT_THROW(
    node->get_parameter("absent"), rclcpp::exceptions::ParameterUninitializedException);

  // Declaring by type alone leaves no value: reads fail, a set of another type is refused, and a
  // string set succeeds.
  node->declare_parameter("typed", rclcpp::PARAMETER_STRING);
  rclcpp::Parameter p;
  EXPECT_FALSE(node->get_parameter("typed", p));
  EXPECT_FALSE(node->set_parameter(rclcpp::Parameter("typed", 1)).successful);
  EXPECT_TRUE(node->set_parameter(rclcpp::Parameter("typed", "now set")).successful);
  EXPECT_EQ(node->get_parameter("typed").as_string(), "now set");
  EXPECT_THROW(
    node->declare_parameter("none", rclcpp::PARAMETER_NOT_SET), std::invalid_argument);
}

TEST_F(ParametersTest, UndeclareOnlyDynamicallyTypedParameters)
{
  auto node = make_node();
  node->declare_parameter("static_one", 1);
  // Statically typed parameters cannot be undeclared. dynamic_typing allows both a type change and
  // undeclaring, and a second undeclare throws because the name is gone.
  EXPECT_THROW(
    node->undeclare_parameter("static_one"), rclcpp::exceptions::InvalidParameterTypeException);
  rcl_interfaces::msg::ParameterDescriptor dynamic;
  dynamic.dynamic_typing = true;
  node->declare_parameter("dynamic_one", 1, dynamic);
  EXPECT_TRUE(node->set_parameter(rclcpp::Parameter("dynamic_one", "now a string")).successful);
  node->undeclare_parameter("dynamic_one");
  EXPECT_FALSE(node->has_parameter("dynamic_one"));
  EXPECT_THROW(
    node->undeclare_parameter("dynamic_one"),
    rclcpp::exceptions::ParameterNotDeclaredException);
}

TEST_F(ParametersTest, SetCallbackCanRejectAndMustNotModify)
{
  auto node = make_node();
  node->declare_parameter("speed", 1.0);
  std::vector<std::string> seen;
  auto handle = node->add_on_set_parameters_callback(
    [&](const std::vector<rclcpp::Parameter> & params) {
      rcl_interfaces::msg::SetParametersResult result;
      result.successful = true;
      for (const auto & p : params) {
        seen.push_back(p.get_name());
        if (p.get_name() == "speed" && p.as_double() > 5.0) {
          result.successful = false;
          result.reason = "too fast";
        }
        if (p.get_name() == "recurse") {
          // A set from inside the callback is what makes the "recurse" declaration throw
          // ParameterModifiedInCallbackException.
          node->set_parameter(rclcpp::Parameter("speed", 0.0));
        }
      }
      return result;
    });
  EXPECT_TRUE(node->set_parameter(rclcpp::Parameter("speed", 2.0)).successful);
  auto rejected = node->set_parameter(rclcpp::Parameter("speed", 9.0));
  EXPECT_FALSE(rejected.successful);
  EXPECT_EQ(rejected.reason, "too fast");
  // The rejected 9.0 left the earlier 2.0 in place.
  EXPECT_DOUBLE_EQ(node->get_parameter("speed").as_double(), 2.0);
  EXPECT_THROW(
    node->declare_parameter("recurse", true),
    rclcpp::exceptions::ParameterModifiedInCallbackException);

  // After removal the callback no longer runs, so 9.0 is accepted. seen keeps three entries: two
  // speed sets and the recurse declaration.
  node->remove_on_set_parameters_callback(handle.get());
  EXPECT_TRUE(node->set_parameter(rclcpp::Parameter("speed", 9.0)).successful);
  EXPECT_EQ(seen, (std::vector<std::string>{"speed", "speed", "recurse"}));
}

TEST_F(ParametersTest, AutomaticDeclarationAndUndeclaredParameters)
{
  rclcpp::NodeOptions options;
  options.parameter_overrides({{"auto_a", 3}, {"nested.b", "x"}});
  // Every override is declared at construction without declare calls. get_parameters("nested",
  // map) strips the "nested." prefix, giving key "b".
  options.automatically_declare_parameters_from_overrides(true);
  auto node = make_node(options);
  EXPECT_EQ(node->get_parameter("auto_a").as_int(), 3);
  std::map<std::string, std::string> nested;
  EXPECT_TRUE(node->get_parameters("nested", nested));
  EXPECT_EQ(nested.at("b"), "x");

  rclcpp::NodeOptions loose;
  // With undeclared parameters allowed, reading an unknown name yields NOT_SET instead of
  // throwing, and setting it creates it.
  loose.allow_undeclared_parameters(true);
  auto other = std::make_shared<rclcpp::Node>("loose", loose);
  EXPECT_EQ(other->get_parameter("anything").get_type(), rclcpp::PARAMETER_NOT_SET);
  EXPECT_TRUE(other->set_parameter(rclcpp::Parameter("anything", 5)).successful);
  EXPECT_EQ(other->get_parameter("anything").as_int(), 5);
}

// As rclcpp: names are listed in order; a prefix names itself and what lies
// below it; depth counts the separators below the prefix (or in the name,
// without prefixes); the prefixes are the names' distinct parents.
TEST_F(ParametersTest, ListParametersByPrefixAndDepth)
{
  auto node = make_node();
  // Names are declared out of order, so the ordered results reflect sorting, not declaration
  // order.
  for (const char * name : {"b.c.d", "a", "b", "b.c", "bx.y", "c.d"}) {
    node->declare_parameter(name, 0);
  }
  using rcl_interfaces::srv::ListParameters;
  using ::testing::ElementsAre;
  const auto all = node->list_parameters({}, ListParameters::Request::DEPTH_RECURSIVE);
  EXPECT_THAT(all.names, ElementsAre("a", "b", "b.c", "b.c.d", "bx.y", "c.d"));
  EXPECT_THAT(all.prefixes, ElementsAre("b", "b.c", "bx", "c"));
  // Depth 1 with no prefix admits names without a separator (a, b). Depth 2 admits one separator,
  // adding b.c, bx.y and c.d but not b.c.d.
  EXPECT_THAT(node->list_parameters({}, 1).names, ElementsAre("a", "b"));
  EXPECT_THAT(node->list_parameters({}, 2).names, ElementsAre("a", "b", "b.c", "bx.y", "c.d"));
  const auto under_b = node->list_parameters({"b"}, ListParameters::Request::DEPTH_RECURSIVE);
  // Prefix "b" matches only at a separator boundary, so bx.y is excluded.
  EXPECT_THAT(under_b.names, ElementsAre("b", "b.c", "b.c.d"));
  EXPECT_THAT(under_b.prefixes, ElementsAre("b", "b.c"));
  EXPECT_THAT(node->list_parameters({"b"}, 1).names, ElementsAre("b", "b.c"));
  // c.d lies one level below c, and b.c.d one level below b.c, which itself matches. The combined
  // result comes back in sorted order.
  EXPECT_THAT(node->list_parameters({"c", "b.c"}, 1).names, ElementsAre("b.c", "b.c.d", "c.d"));
  // No declared name falls under "z", so nothing is listed.
  EXPECT_TRUE(node->list_parameters({"z"}, 0).names.empty());
}

TEST(ParameterValueTest, ToStringAndEquality)
{
  EXPECT_EQ(rclcpp::to_string(ParameterValue(true)), "true");
  EXPECT_EQ(rclcpp::to_string(ParameterValue(42)), "42");
  EXPECT_EQ(rclcpp::to_string(ParameterValue("txt")), "txt");
  EXPECT_EQ(rclcpp::to_string(ParameterValue(std::vector<int64_t>{1, 2})), "[1, 2]");
  EXPECT_EQ(rclcpp::to_string(ParameterValue()), "not set");
  // int and int64_t values compare equal, while an integer and a double with the same number do
  // not.
  EXPECT_EQ(ParameterValue(1), ParameterValue(int64_t{1}));
  EXPECT_NE(ParameterValue(1), ParameterValue(1.0));
  // A double converts to text with six decimal places, e.g. 1.5 gives "1.500000".
  EXPECT_EQ(rclcpp::Parameter("a", 1.5).value_to_string(), "1.500000");
  EXPECT_EQ(rclcpp::to_string(rclcpp::PARAMETER_DOUBLE_ARRAY), "double_array");
}

}  // namespace
