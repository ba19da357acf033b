// The header generator refuses malformed definitions with a clear message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

namespace fs = std::filesystem;

struct Outcome
{
  int status;
  std::string errors;
};

class Generator : public ::testing::Test
{
protected:
  void SetUp() override
  {
    root_ = fs::temp_directory_path() /
      ("velmarin_generate_" + std::to_string(::getpid()) + "_" +
      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "pkg" / "msg");
    fs::create_directories(root_ / "pkg" / "srv");
  }

  void TearDown() override {fs::remove_all(root_);}

  fs::path write(const std::string & relative, const std::string & text)
  {
    const fs::path path = root_ / relative;
    std::ofstream(path) << text;
    return path;
  }

  Outcome run(const fs::path & definition)
  {
    const fs::path errors = root_ / "stderr.txt";
    const std::string command = "python3 " VELMARIN_SOURCE_DIR "/interfaces/generate.py --out '" +
      (root_ / "out").string() + "' '" + definition.string() + "' 2>'" + errors.string() + "'";
    const int status = std::system(command.c_str());
    std::stringstream text;
    text << std::ifstream(errors).rdbuf();
    return {status, text.str()};
  }

  fs::path root_;
};

TEST_F(Generator, RefusesMalformedDefinitions)
{
  struct Case
  {
    const char * definition;
    const char * error;
  };
  const Case cases[] = {
    {"int32\n", "expected \"type name\""},
    {"int32 Bad\n", "invalid field name \"Bad\""},
    {"int32 a__b\n", "invalid field name"},
    {"int33 x\n", "unknown type pkg/int33"},
    {"string<=3 s \"abcd\"\n", "default exceeds the string bound"},
    {"int8 x 300\n", "300 is out of range for int8"},
    {"uint8 x -1\n", "out of range"},
    {"bool b maybe\n", "is not a bool"},
    {"int16[2] a [1, 2, 3]\n", "fixed array default needs 2 values"},
    {"int32[<=1] a [1, 2]\n", "default exceeds the sequence bound"},
    {"int32[<=] a\n", "bounded sequence needs a bound"},
    {"int32 x\nint32 x\n", "duplicate field \"x\""},
    {"wstring w\n", "wstring is not supported"},
    {"int32<=3 x\n", "only strings take a bound"},
    {"int32[] X=1\n", "constants must be primitives or strings"},
    {"Bad self\n", "contains itself"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.definition);
    const Outcome outcome = run(write("pkg/msg/Bad.msg", c.definition));
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.errors.find(c.error), std::string::npos) << outcome.errors;
    EXPECT_NE(outcome.errors.find("Bad.msg"), std::string::npos) << outcome.errors;
  }
}

TEST_F(Generator, ServiceNeedsExactlyOneSeparator)
{
  for (const char * definition : {"bool a\n", "bool a\n---\nbool b\n---\n"}) {
    const Outcome outcome = run(write("pkg/srv/Call.srv", definition));
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.errors.find("exactly one \"---\""), std::string::npos) << outcome.errors;
  }
}

TEST_F(Generator, WritesRos2HeaderNames)
{
  const Outcome outcome = run(write("pkg/srv/UInt16Call.srv", "---\n"));
  ASSERT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_TRUE(fs::exists(root_ / "out" / "pkg" / "srv" / "u_int16_call.hpp"));
}

}  // namespace
