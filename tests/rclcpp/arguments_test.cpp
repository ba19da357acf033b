// The --ros-args command line: -p, --params-file, -r, --log-level, global
// versus node arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp/testing/log_capture.hpp>

#include "ros_fixture.hpp"
#include "test_msgs.hpp"

namespace
{

class ArgumentsTest : public RosTest
{
protected:
  // Runs the base teardown first, then deletes every file this test wrote, then sets the root
  // logger back to Info, because a global --log-level given to init would otherwise carry into
  // later tests run in the same process.
  void TearDown() override
  {
    RosTest::TearDown();
    for (const auto & path : files_) {
      std::remove(path.c_str());
    }
    rclcpp::get_logger("").set_level(rclcpp::Logger::Level::Info);
  }

  // Returns a path that differs per test, per process and per call: the second file of test X in
  // process 1234 is rclcpp_params_X_1234_1.yaml, since the index is the number of files already
  // recorded.
  std::string write_file(const std::string & text)
  {
    // Named for the process too: other test processes may run this test now.
    std::string path = ::testing::TempDir() + "rclcpp_params_" +
      ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
      std::to_string(::getpid()) + "_" + std::to_string(files_.size()) + ".yaml";
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before any node reads it; a failed write is not checked.
    std::ofstream(path) << text;
    // Recorded so that TearDown removes it even when the test fails part-way.
    files_.push_back(path);
    return path;
  }

  // Node-level arguments only; callers chain further NodeOptions setters on the returned value.
  static rclcpp::NodeOptions with_args(std::vector<std::string> args)
  {
    return rclcpp::NodeOptions().arguments(args);
  }

  std::vector<std::string> files_;
};

// One value as written after "v:=" and the typed parameter value it must produce.
struct ValueCase
{
  const char * text;
  rclcpp::ParameterValue expected;
};

// Each text gets a fresh node, so no override leaks from one case to the next; the type comes from
// the text alone, for example "0x10" gives the integer 16 while the quoted '42' stays a string.
TEST_F(ArgumentsTest, CommandLineValuesAreTypedLikeYaml)
{
  const std::vector<ValueCase> cases = {
    {"42", rclcpp::ParameterValue(42)},
    {"-7", rclcpp::ParameterValue(-7)},
    {"0x10", rclcpp::ParameterValue(16)},
    {"4.5", rclcpp::ParameterValue(4.5)},
    {"1e3", rclcpp::ParameterValue(1000.0)},
    {"true", rclcpp::ParameterValue(true)},
    {"False", rclcpp::ParameterValue(false)},
    {"hello", rclcpp::ParameterValue("hello")},
    {"'42'", rclcpp::ParameterValue("42")},
    {"\"true\"", rclcpp::ParameterValue("true")},
    {"[1, 2, 3]", rclcpp::ParameterValue(std::vector<int64_t>{1, 2, 3})},
    {"[0.5, 1.5]", rclcpp::ParameterValue(std::vector<double>{0.5, 1.5})},
    {"[true, false]", rclcpp::ParameterValue(std::vector<bool>{true, false})},
    {"[a, b]", rclcpp::ParameterValue(std::vector<std::string>{"a", "b"})},
  };
  for (const auto & c : cases) {
    auto node = std::make_shared<rclcpp::Node>(
      "typed", with_args({"--ros-args", "-p", std::string("v:=") + c.text}));
    // Dynamic typing together with an unset default lets the declaration take whatever type the
    // override parsed to, so the comparison sees that type unchanged.
    rcl_interfaces::msg::ParameterDescriptor dynamic;
    dynamic.dynamic_typing = true;
    const rclcpp::ParameterValue got =
      node->declare_parameter("v", rclcpp::ParameterValue(), dynamic);
    EXPECT_EQ(got, c.expected) << c.text << " gave " << rclcpp::to_string(got);
  }
}

TEST_F(ArgumentsTest, GlobalArgumentsApplyUnlessSwitchedOff)
{
  // Global arguments reach every node that leaves use_global_arguments on: the node is renamed and
  // rate reads 20 instead of its default 1.
  init({"--ros-args", "-p", "rate:=20", "-r", "__node:=renamed"});
  auto global = std::make_shared<rclcpp::Node>("original");
  EXPECT_STREQ(global->get_name(), "renamed");
  EXPECT_EQ(global->declare_parameter("rate", 1), 20);

  // With global arguments off, neither the rename nor the rate override applies.
  auto isolated = std::make_shared<rclcpp::Node>(
    "original", rclcpp::NodeOptions().use_global_arguments(false));
  EXPECT_STREQ(isolated->get_name(), "original");
  EXPECT_EQ(isolated->declare_parameter("rate", 1), 1);

  // Node arguments still apply with global arguments off, and win over global ones.
  auto own = std::make_shared<rclcpp::Node>(
    "original",
    with_args({"--ros-args", "-p", "rate:=30"}).use_global_arguments(false));
  EXPECT_EQ(own->declare_parameter("rate", 1), 30);
  // Global rate 20 and node rate 40 both apply here; the node's own argument wins.
  auto both = std::make_shared<rclcpp::Node>("original", with_args({"--ros-args", "-p", "rate:=40"}));
  EXPECT_EQ(both->declare_parameter("rate", 1), 40);
}

TEST_F(ArgumentsTest, ExplicitOverridesWinOverCommandLine)
{
  // An override in NodeOptions beats the command line: 2, not 1.
  auto node = std::make_shared<rclcpp::Node>(
    "n", with_args({"--ros-args", "-p", "x:=1"}).parameter_overrides({{"x", 2}}));
  EXPECT_EQ(node->declare_parameter("x", 0), 2);
}

TEST_F(ArgumentsTest, ParamsFileMatchesNodeNamesAndWildcards)
{
  const std::string path = write_file(
    "/**:\n"
    "  ros__parameters:\n"
    "    shared: 1\n"
    "    who: everyone\n"
    "can_bridge:\n"
    "  ros__parameters:\n"
    "    who: bridge\n"
    "    limits:\n"
    "      max_speed: 2.5\n"
    "      names: [left, right]\n"
    "    flag: \"yes\"\n"
    "/robot:\n"
    "  can_bridge:\n"
    "    ros__parameters:\n"
    "      who: namespaced\n"
    "other_node:\n"
    "  ros__parameters:\n"
    "    who: other\n");
  auto node = std::make_shared<rclcpp::Node>(
    "can_bridge", with_args({"--ros-args", "--params-file", path}));
  EXPECT_EQ(node->declare_parameter("shared", 0), 1);
  EXPECT_EQ(node->declare_parameter("who", ""), "bridge");
  EXPECT_DOUBLE_EQ(node->declare_parameter("limits.max_speed", 0.0), 2.5);
  EXPECT_EQ(
    node->declare_parameter("limits.names", std::vector<std::string>{}),
    (std::vector<std::string>{"left", "right"}));
  EXPECT_EQ(node->declare_parameter("flag", ""), "yes");

  // The nested /robot then can_bridge section matches only the node in namespace robot.
  auto namespaced = std::make_shared<rclcpp::Node>(
    "can_bridge", "robot", with_args({"--ros-args", "--params-file", path}));
  EXPECT_EQ(namespaced->declare_parameter("who", ""), "namespaced");

  // A node with no section of its own gets only the wildcard values.
  auto stranger = std::make_shared<rclcpp::Node>(
    "stranger", with_args({"--ros-args", "--params-file", path}));
  EXPECT_EQ(stranger->declare_parameter("who", ""), "everyone");
}

TEST_F(ArgumentsTest, LaterRulesWinBetweenFileAndCommandLine)
{
  const std::string path = write_file("n:\n  ros__parameters:\n    x: 1\n");
  // Order decides: the file given after -p wins (1), and -p given after the file wins (5).
  auto file_last = std::make_shared<rclcpp::Node>(
    "n", with_args({"--ros-args", "-p", "x:=5", "--params-file", path}));
  EXPECT_EQ(file_last->declare_parameter("x", 0), 1);
  auto p_last = std::make_shared<rclcpp::Node>(
    "n", with_args({"--ros-args", "--params-file", path, "-p", "x:=5"}));
  EXPECT_EQ(p_last->declare_parameter("x", 0), 5);
}

TEST_F(ArgumentsTest, WrongTypeFromParamsFileIsReported)
{
  // The file holds a string while the declaration's default is an integer, so the declaration
  // throws instead of converting.
  const std::string path = write_file("n:\n  ros__parameters:\n    port: \"can0\"\n");
  auto node = std::make_shared<rclcpp::Node>("n", with_args({"--ros-args", "--params-file", path}));
  EXPECT_THROW(
    node->declare_parameter("port", 5), rclcpp::exceptions::InvalidParameterTypeException);
}

TEST_F(ArgumentsTest, EmptyArrayInParamsFileHasNoType)
{
  // An empty YAML list carries no element type, so the value is reported as not set rather than
  // matched to the integer array default.
  const std::string path = write_file("n:\n  ros__parameters:\n    ids: []\n");
  auto node = std::make_shared<rclcpp::Node>("n", with_args({"--ros-args", "--params-file", path}));
  try {
    node->declare_parameter("ids", std::vector<int64_t>{1});
    FAIL() << "expected InvalidParameterTypeException";
  } catch (const rclcpp::exceptions::InvalidParameterTypeException & e) {
    EXPECT_STREQ(
      e.what(), "parameter 'ids' has invalid type: expected [integer_array] got [not set]");
  }
}

TEST_F(ArgumentsTest, RemapsNodeNameNamespaceAndTopics)
{
  // __ns sets the namespace; a rule prefixed with a node name applies only to that node, so talker
  // becomes speaker and the rule for other is ignored.
  auto node = std::make_shared<rclcpp::Node>(
    "talker",
    with_args(
      {"--ros-args", "-r", "__ns:=/robot", "-r", "talker:__node:=speaker", "-r",
        "other:__node:=ignored", "-r", "chatter:=/loud"}));
  EXPECT_STREQ(node->get_name(), "speaker");
  EXPECT_STREQ(node->get_namespace(), "/robot");
  EXPECT_STREQ(node->get_fully_qualified_name(), "/robot/speaker");
  // The logger name is the qualified name with dots in place of slashes and no leading separator.
  EXPECT_STREQ(node->get_logger().get_name(), "robot.speaker");
  auto topic_of = [&](const std::string & name) {
      return std::string(node->create_publisher<test_msgs::msg::Num>(name, 1)->get_topic_name());
    };
  // A remapped topic takes its target, a relative name resolves under the namespace, ~ resolves
  // under the node's full name, and an absolute name stays as it is.
  EXPECT_EQ(topic_of("chatter"), "/loud");
  EXPECT_EQ(topic_of("status"), "/robot/status");
  EXPECT_EQ(topic_of("~/state"), "/robot/speaker/state");
  EXPECT_EQ(topic_of("/abs"), "/abs");
}

TEST_F(ArgumentsTest, NonRosArgumentsAreIgnoredOutsideRosArgsSections)
{
  // Only the section between --ros-args and -- is parsed: x before it and z after it leave their
  // defaults.
  auto node = std::make_shared<rclcpp::Node>(
    "n", with_args({"--business-simulation", "-p", "x:=3", "--ros-args", "-p", "y:=4", "--",
        "-p", "z:=5"}));
  EXPECT_EQ(node->declare_parameter("x", 0), 0);
  EXPECT_EQ(node->declare_parameter("y", 0), 4);
  EXPECT_EQ(node->declare_parameter("z", 0), 0);
  // remove_ros_arguments keeps every non-ROS argument in order and drops the section together with
  // its markers.
  const char * argv[] = {"prog", "--keep", "--ros-args", "-p", "a:=1", "--", "--also"};
  EXPECT_EQ(
    rclcpp::remove_ros_arguments(7, argv),
    (std::vector<std::string>{"prog", "--keep", "--also"}));
}

TEST_F(ArgumentsTest, MalformedArgumentsAreErrors)
{
  using rclcpp::exceptions::RCLInvalidROSArgsError;
  using rclcpp::exceptions::UnknownROSArgsError;
  // Each node is a temporary inside the macro, so construction alone must throw.
  EXPECT_THROW(
    rclcpp::Node("n", with_args({"--ros-args", "-p"})), RCLInvalidROSArgsError);
  EXPECT_THROW(
    rclcpp::Node("n", with_args({"--ros-args", "-p", "novalue"})), RCLInvalidROSArgsError);
  EXPECT_THROW(
    rclcpp::Node("n", with_args({"--ros-args", "--params-file", "/nonexistent/p.yaml"})),
    RCLInvalidROSArgsError);
  EXPECT_THROW(
    rclcpp::Node("n", with_args({"--ros-args", "--log-level", "chatty"})), RCLInvalidROSArgsError);
  const std::string bad_yaml = write_file("n: [unclosed\n");
  EXPECT_THROW(
    rclcpp::Node("n", with_args({"--ros-args", "--params-file", bad_yaml})),
    RCLInvalidROSArgsError);
  try {
    rclcpp::Node("n", with_args({"--ros-args", "--bogus"}));
    FAIL() << "expected UnknownROSArgsError";
  } catch (const UnknownROSArgsError & e) {
    EXPECT_STREQ(e.what(), "found unknown ROS arguments: '--bogus'");
  }
  // Shuts the default context down first, so the error checked comes from parsing the bogus
  // argument in init.
  rclcpp::shutdown();
  const char * argv[] = {"prog", "--ros-args", "--bogus"};
  EXPECT_THROW(rclcpp::init(3, argv), UnknownROSArgsError);
}

// A params file that cannot be opened ends the initialisation, or the node's
// construction, with rclcpp's exception and rcl's text, which names the file.
TEST_F(ArgumentsTest, AMissingParamsFileIsNamed)
{
  // The shared tail of both messages; only the prefix depends on whether a node or init parsed the
  // file.
  const std::string rule =
    "Couldn't parse params file: '--params-file /nonexistent/p.yaml'. Error: "
    "Error opening YAML file";
  try {
    rclcpp::Node("n", with_args({"--ros-args", "--params-file", "/nonexistent/p.yaml"}));
    ADD_FAILURE() << "accepted";
  } catch (const rclcpp::exceptions::RCLInvalidROSArgsError & e) {
    EXPECT_EQ(std::string(e.what()), "failed to parse arguments: " + rule);
  }
  rclcpp::shutdown();
  const char * argv[] = {"prog", "--ros-args", "--params-file", "/nonexistent/p.yaml"};
  try {
    rclcpp::init(4, argv);
    ADD_FAILURE() << "accepted";
  } catch (const rclcpp::exceptions::RCLInvalidROSArgsError & e) {
    EXPECT_EQ(std::string(e.what()), "failed to initialize rcl: " + rule);
  }
  // A failed init leaves the context uninitialised.
  EXPECT_FALSE(rclcpp::ok());
}

// As rcl's parser: an alias in a params file is refused where it stands (and
// never expanded); an anchor without an alias is plain YAML.
TEST_F(ArgumentsTest, ParamsFileAliasesAreRefused)
{
  struct Case
  {
    const char * text;
    int line;
  };
  const Case cases[] = {
    {"n:\n  ros__parameters:\n    a: &v 5\n    b: *v\n", 4},
    {"base: &b {x: 1}\nn:\n  ros__parameters:\n    <<: *b\n", 4},
    {"n:\n  ros__parameters:\n    list: &l [1, 2]\n    lists: [*l, *l]\n", 4},
    // Doubling at every level: expanded, this would take gigabytes.
    {"a: &a [x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a]\n"
      "c: &c [*b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c]\n"
      "e: &e [*d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e]\n"
      "g: &g [*f, *f, *f, *f, *f, *f, *f, *f]\nh: [*g, *g, *g, *g, *g, *g, *g, *g]\n", 2},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = write_file(c.text);
    try {
      rclcpp::Node("n", with_args({"--ros-args", "--params-file", path}));
      ADD_FAILURE() << "accepted";
    } catch (const rclcpp::exceptions::RCLInvalidROSArgsError & e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(
          "Couldn't parse params file: '--params-file " + path +
          "'. Error: Will not support aliasing at line " + std::to_string(c.line)));
    }
  }
  // An anchor that nothing refers to is accepted and yields its plain value, 5.
  const std::string anchored = write_file("n:\n  ros__parameters:\n    a: &v 5\n");
  rclcpp::Node node("n", with_args({"--ros-args", "--params-file", anchored}));
  EXPECT_EQ(node.declare_parameter<int64_t>("a", 0), 5);
}

TEST_F(ArgumentsTest, InvalidNamesAreRejected)
{
  // Hyphens, a leading digit and an empty name are invalid, as is a doubled slash in a namespace.
  EXPECT_THROW(rclcpp::Node("bad-name"), rclcpp::exceptions::InvalidNodeNameError);
  EXPECT_THROW(rclcpp::Node("9lives"), rclcpp::exceptions::InvalidNodeNameError);
  EXPECT_THROW(rclcpp::Node(""), rclcpp::exceptions::InvalidNodeNameError);
  EXPECT_THROW(rclcpp::Node("ok", "bad//ns"), rclcpp::exceptions::InvalidNamespaceError);
  // A relative namespace gets a leading slash.
  rclcpp::Node relative("ok", "ns");
  EXPECT_STREQ(relative.get_namespace(), "/ns");
  EXPECT_STREQ(relative.get_fully_qualified_name(), "/ns/ok");
}

TEST_F(ArgumentsTest, LogLevelFromInitApplies)
{
  // The global debug level shows the debug message of any logger, while quiet_one's own error
  // level hides its warning.
  init({"--ros-args", "--log-level", "debug", "--log-level", "quiet_one:=error"});
  rclcpp::testing::LogCapture capture;
  RCLCPP_DEBUG(rclcpp::get_logger("chatty"), "visible debug");
  RCLCPP_WARN(rclcpp::get_logger("quiet_one"), "hidden warning");
  RCLCPP_ERROR(rclcpp::get_logger("quiet_one"), "visible error");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"visible debug", "visible error"}));
  // Only the root logger is reset in TearDown, so quiet_one is set back to Unset here to follow
  // the default again.
  rclcpp::get_logger("quiet_one").set_level(rclcpp::Logger::Level::Unset);
}

TEST_F(ArgumentsTest, NodeCannotBeCreatedWithoutValidContext)
{
  // Once the default context is shut down, constructing a node throws.
  rclcpp::shutdown();
  EXPECT_THROW(rclcpp::Node("n"), rclcpp::exceptions::RCLError);
}

}  // namespace
