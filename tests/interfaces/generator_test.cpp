// The header generator refuses malformed definitions with a clear message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// Result of one generator run: the status that generate.main returned or exited with, and all it
// wrote to stderr, with newlines turned into spaces by the script.
struct Outcome
{
  int status;
  std::string errors;
};

class Generator : public ::testing::Test
{
protected:
  // The directory name joins the process id and the current test's name, so concurrent test
  // processes and the tests of this fixture never share files. Removing it first clears anything
  // an earlier run with the same pid left behind. The msg and srv directories give the package
  // layout that definitions are written into.
  void SetUp() override
  {
    root_ = fs::temp_directory_path() /
      ("velmarin_generate_" + std::to_string(::getpid()) + "_" +
      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "pkg" / "msg");
    fs::create_directories(root_ / "pkg" / "srv");
  }

  // Removing the whole tree also removes the generated output and the helper script.
  void TearDown() override {fs::remove_all(root_);}

  // Returns the full path of the written file. The parent directory must already exist, because an
  // ofstream does not create directories.
  fs::path write(const std::string & relative, const std::string & text)
  {
    const fs::path path = root_ / relative;
    std::ofstream(path) << text;
    return path;
  }

  // Runs the generator on each definition on its own, all in one Python
  // process (starting one per case would be slow).
  std::vector<Outcome> run(const std::vector<fs::path> & definitions)
  {
    // The script gets the output directory as its first argument and the definitions after it. It
    // calls generate.main once per definition with stderr captured, and turns SystemExit into a
    // status. It then prints one line per definition: the status, a space, and the captured errors
    // flattened to one line, so each line read back is exactly one outcome.
    const fs::path script = root_ / "run.py";
    std::ofstream(script) <<
      "import contextlib, io, sys\n"
      "sys.path.insert(0, '" VELMARIN_SOURCE_DIR "/interfaces')\n"
      "import generate\n"
      "for path in sys.argv[2:]:\n"
      "    errors = io.StringIO()\n"
      "    with contextlib.redirect_stderr(errors):\n"
      "        try:\n"
      "            status = generate.main(['--out', sys.argv[1], path])\n"
      "        except SystemExit as exit:\n"
      "            status = exit.code\n"
      "    print(status, errors.getvalue().replace('\\n', ' '))\n";
    std::string command = "python3 '" + script.string() + "' '" + (root_ / "out").string() + "'";
    for (const auto & definition : definitions) {
      command += " '" + definition.string() + "'";
    }
    const fs::path output = root_ / "outcomes.txt";
    // Stdout goes to a file that is read after the process ends. Its lines come in the same order
    // as the definitions on the command line.
    command += " >'" + output.string() + "'";
    // Only a failure of the script itself makes this nonzero. A rejected definition just prints a
    // nonzero status on its own line.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<Outcome> outcomes;
    std::ifstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      Outcome outcome{};
      // The status is read as an integer, and the rest of the line, including the separating
      // space, becomes the errors. For example, the line "1 bad input" gives status 1 and errors "
      // bad input".
      fields >> outcome.status;
      std::getline(fields, outcome.errors);
      outcomes.push_back(outcome);
    }
    return outcomes;
  }

  // at(0) throws instead of reading past the end when the script printed no line.
  Outcome run(const fs::path & definition) {return run(std::vector<fs::path>{definition}).at(0);}

  fs::path root_;
};

TEST_F(Generator, RefusesMalformedDefinitions)
{
  struct Case
  {
    const char * definition;
    const char * error;
  };
  // Each case pairs a definition with a fragment that its error text must contain. Matching a
  // fragment leaves the rest of the message free to change.
  const Case cases[] = {
    {"int32\n", "expected \"type name\""},
    {"int32 Bad\n", "invalid field name \"Bad\""},
    {"int32 a__b\n", "invalid field name"},
    {"int32 class\n", "field name \"class\" is a C++ keyword"},
    {"int33 x\n", "unknown type pkg"},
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
  std::vector<fs::path> definitions;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // One package each: a definition must not see the others.
    fs::create_directories(root_ / ("pkg" + std::to_string(i)) / "msg");
    definitions.push_back(write("pkg" + std::to_string(i) + "/msg/Bad.msg", cases[i].definition));
  }
  // All cases go through a single run, so outcomes[i] belongs to cases[i] only by position.
  const std::vector<Outcome> outcomes = run(definitions);
  // This stops the test before the loop below could index past the end of a short result.
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].definition);
    EXPECT_NE(outcomes[i].status, 0);
    EXPECT_NE(outcomes[i].errors.find(cases[i].error), std::string::npos) << outcomes[i].errors;
    // Every message must also name the file it refers to, which is Bad.msg in each package.
    EXPECT_NE(outcomes[i].errors.find("Bad.msg"), std::string::npos) << outcomes[i].errors;
  }
}

TEST_F(Generator, ServiceNeedsExactlyOneSeparator)
{
  // Both a service with no separator and one with two separators must be refused with the same
  // message.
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
