// init, shutdown, ok, on_shutdown, sleep_for, and SIGINT/SIGTERM ending spin
// in a child process (this test program started again with a filter).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>

// The process environment, read when building the child's environment: every entry is copied into
// strings and the marker variable is appended, so the child inherits the parent's settings plus
// the marker.
extern char ** environ;

using namespace std::chrono_literals;

namespace
{

// Set only in spawned children. Child-only tests skip unless it is present and parent tests skip
// when it is, so each process runs just its own half of a pair.
const char * const kChildEnv = "RCLCPP_STANDIN_SIGNAL_CHILD";

TEST(LifecycleTest, ShutdownIsIdempotentAndRunsCallbacksOnce)
{
  const char * argv[] = {"prog"};
  rclcpp::init(1, argv);
  EXPECT_TRUE(rclcpp::ok());
  EXPECT_TRUE(rclcpp::signal_handlers_installed());
  // A second init while the context is still running must throw rather than reinitialise.
  EXPECT_THROW(rclcpp::init(1, argv), rclcpp::ContextAlreadyInitialized);
  int calls = 0;
  rclcpp::on_shutdown([&] {++calls;});
  EXPECT_TRUE(rclcpp::shutdown());
  // Comment the lines of logging_test.cpp and parameters_test.cpp. lifecycle_test.cpp gets no
  // overview because its first line of code has no number.
  EXPECT_FALSE(rclcpp::ok());
  EXPECT_FALSE(rclcpp::signal_handlers_installed());
  EXPECT_EQ(rclcpp::contexts::get_global_default_context()->shutdown_reason(),
    "user called rclcpp::shutdown()");
  // Later shutdowns, with or without a reason, return false and must not rerun the on_shutdown
  // callback, which is why calls stays at 1.
  EXPECT_FALSE(rclcpp::shutdown());
  EXPECT_FALSE(rclcpp::shutdown(nullptr, "again"));
  EXPECT_EQ(calls, 1);

  // The library can be initialised again after a shut-down.
  rclcpp::init(1, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  // Passing SignalHandlerOptions::None reinitialises without handlers, so the next check expects
  // none installed.
  EXPECT_TRUE(rclcpp::ok());
  EXPECT_FALSE(rclcpp::signal_handlers_installed());
  rclcpp::shutdown();
}

TEST(LifecycleTest, SleepForIsInterruptedByShutdown)
{
  const char * argv[] = {"prog"};
  rclcpp::init(1, argv);
  // With the context running, a short sleep completes and returns true.
  EXPECT_TRUE(rclcpp::sleep_for(1ms));
  std::thread stopper([] {
      std::this_thread::sleep_for(20ms);
      rclcpp::shutdown();
    });
  const auto start = std::chrono::steady_clock::now();
  // The helper thread shuts down after 20 ms. sleep_for must return false, and the 5 s bound shows
  // it woke early instead of sleeping the full 10 s.
  EXPECT_FALSE(rclcpp::sleep_for(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();
}

// Runs only as the child of SignalEndsSpin: spins until a signal arrives.
TEST(SignalChild, SpinsUntilSignal)
{
  if (std::getenv(kChildEnv) == nullptr) {
    GTEST_SKIP() << "runs as the child of SignalEndsSpin only";
  }
  const char * argv[] = {"child"};
  // Handlers are requested for all signals because the parent sends either SIGINT or SIGTERM
  // depending on the parameter.
  rclcpp::init(1, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::All);
  auto node = std::make_shared<rclcpp::Node>("signalled");
  auto timer = node->create_wall_timer(
    10ms, [] {
      // The static flag makes only the first timer tick print. The parent waits for SPINNING
      // before signalling, so the signal lands while spin is running.
      static bool announced = false;
      if (!announced) {
        announced = true;
        std::printf("SPINNING\n");
        // stdout is a pipe here, so it is flushed to make the marker readable by the parent at
        // once rather than at exit.
        std::fflush(stdout);
      }
    });
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 3);
  executor.add_node(node);
  executor.spin();
  EXPECT_FALSE(rclcpp::ok());
  EXPECT_EQ(
    rclcpp::contexts::get_global_default_context()->shutdown_reason(), "signal handler");
  rclcpp::shutdown();
  // Printed only after spin returned and the checks ran. The parent treats its arrival as proof
  // that the signal ended spin.
  std::printf("STOPPED\n");
  std::fflush(stdout);
}

// This test program started again, running only the test named by filter.
class ChildProcess
{
public:
  explicit ChildProcess(const std::string & test_filter)
  {
    int out[2];
    // O_CLOEXEC keeps both original pipe ends out of the child. Only the dup2 copy on stdout
    // survives exec, because dup2 does not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The running binary is executed again through /proc/self/exe with a gtest filter, so only the
    // named test runs in the child.
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + test_filter;
    // posix_spawn takes non-const char pointers, so argv and env point into local strings that
    // must live until the spawn call.
    char * child_argv[] = {&self[0], &filter[0], nullptr};
    std::vector<std::string> env_storage;
    for (char ** e = environ; *e != nullptr; ++e) {
      env_storage.emplace_back(*e);
    }
    env_storage.push_back(std::string(kChildEnv) + "=1");
    std::vector<char *> child_env;
    for (auto & e : env_storage) {
      child_env.push_back(&e[0]);
    }
    child_env.push_back(nullptr);
    const int spawned = posix_spawn(
      &pid_, "/proc/self/exe", &actions, nullptr, child_argv, child_env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed. Otherwise read never sees end of file
    // after the child exits.
    close(out[1]);
    fd_ = out[0];
    // A throwing constructor runs no destructor, so the read end is closed here before throwing.
    if (spawned != 0) {
      close(fd_);
      throw std::runtime_error("posix_spawn failed");
    }
  }

  ~ChildProcess()
  {
    // A child not yet reaped (pid_ > 0) is killed and waited for, so no process or zombie outlives
    // the test.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_for_exit();
    }
    close(fd_);
  }

  // Reads the child's output until `marker` appears; false on time-out or end.
  bool read_until(const std::string & marker, std::chrono::milliseconds timeout)
  {
    // The deadline is fixed once. Each pass recomputes what remains, e.g. with 20000 ms and 300 ms
    // spent, the next poll waits at most 19700 ms.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (output.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or interruption loops back. The deadline check then returns false once no
      // time is left.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) {
        continue;
      }
      char buffer[256];
      const ssize_t n = read(fd_, buffer, sizeof(buffer));
      // Zero means end of file (the child closed stdout or exited) and negative means a read
      // error. Both end the wait with false.
      if (n <= 0) {
        return false;
      }
      // output keeps everything read across calls and is searched whole, so a marker split over
      // two reads, or read by an earlier call, still matches.
      output.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  void signal(int signo) {kill(pid_, signo);}

  // Blocks with no time limit. It clears pid_ so the destructor will not kill or reap the same
  // child again, and returns the raw status for the WIF macros.
  int wait_for_exit()
  {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  std::string output;

private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

class SignalEndsSpin : public ::testing::TestWithParam<int> {};

TEST_P(SignalEndsSpin, ChildSpinsUntilSignalThenExitsCleanly)
{
  if (std::getenv(kChildEnv) != nullptr) {
    GTEST_SKIP();
  }
  ChildProcess child("SignalChild.SpinsUntilSignal");
  // The signal is sent even if SPINNING never came, and the short-circuit below then skips waiting
  // for STOPPED.
  const bool spinning = child.read_until("SPINNING", 20000ms);
  child.signal(GetParam());
  const bool stopped = spinning && child.read_until("STOPPED", 20000ms);
  if (!stopped) {
    // SIGKILL ensures the child ends so the blocking wait below cannot hang. The status then shows
    // a signal, failing the WIFEXITED assertion.
    child.signal(SIGKILL);
  }
  const int status = child.wait_for_exit();
  EXPECT_TRUE(spinning) << child.output;
  EXPECT_TRUE(stopped) << child.output;
  ASSERT_TRUE(WIFEXITED(status)) << child.output;
  // Exit status 0 also requires the child's own gtest checks to have passed.
  EXPECT_EQ(WEXITSTATUS(status), 0) << child.output;
}

// Runs only as a child: initialises and returns without shutting down.
TEST(SignalChild, ExitsWithoutShutdown)
{
  if (std::getenv(kChildEnv) == nullptr) {
    GTEST_SKIP() << "runs as the child of ProcessExitWithoutShutdownIsClean only";
  }
  const char * argv[] = {"child"};
  // Initialises with default options and creates a node, then returns without shutdown, so
  // teardown happens only at process exit.
  rclcpp::init(1, argv);
  auto node = std::make_shared<rclcpp::Node>("forgetful");
  std::printf("INITIALISED\n");
  std::fflush(stdout);
}

TEST(LifecycleTest, ProcessExitWithoutShutdownIsClean)
{
  if (std::getenv(kChildEnv) != nullptr) {
    GTEST_SKIP();
  }
  ChildProcess child("SignalChild.ExitsWithoutShutdown");
  EXPECT_TRUE(child.read_until("INITIALISED", 20000ms)) << child.output;
  // The parent expects the process to exit normally with 0 even though the context was never shut
  // down.
  const int status = child.wait_for_exit();
  ASSERT_TRUE(WIFEXITED(status)) << child.output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << child.output;
}

INSTANTIATE_TEST_SUITE_P(
  Signals, SignalEndsSpin, ::testing::Values(SIGINT, SIGTERM),
  [](const ::testing::TestParamInfo<int> & info) {
    // Gives the instances readable suffixes instead of numeric indices.
    return info.param == SIGINT ? std::string("SIGINT") : std::string("SIGTERM");
  });

}  // namespace
