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
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>

extern char ** environ;

using namespace std::chrono_literals;

namespace
{

const char * const kChildEnv = "RCLCPP_STANDIN_SIGNAL_CHILD";

TEST(LifecycleTest, ShutdownIsIdempotentAndRunsCallbacksOnce)
{
  const char * argv[] = {"prog"};
  rclcpp::init(1, argv);
  EXPECT_TRUE(rclcpp::ok());
  EXPECT_TRUE(rclcpp::signal_handlers_installed());
  EXPECT_THROW(rclcpp::init(1, argv), rclcpp::ContextAlreadyInitialized);
  int calls = 0;
  rclcpp::on_shutdown([&] {++calls;});
  EXPECT_TRUE(rclcpp::shutdown());
  EXPECT_FALSE(rclcpp::ok());
  EXPECT_FALSE(rclcpp::signal_handlers_installed());
  EXPECT_EQ(rclcpp::contexts::get_global_default_context()->shutdown_reason(),
    "user called rclcpp::shutdown()");
  EXPECT_FALSE(rclcpp::shutdown());
  EXPECT_FALSE(rclcpp::shutdown(nullptr, "again"));
  EXPECT_EQ(calls, 1);

  // The library can be initialised again after a shut-down.
  rclcpp::init(1, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  EXPECT_TRUE(rclcpp::ok());
  EXPECT_FALSE(rclcpp::signal_handlers_installed());
  rclcpp::shutdown();
}

TEST(LifecycleTest, SleepForIsInterruptedByShutdown)
{
  const char * argv[] = {"prog"};
  rclcpp::init(1, argv);
  EXPECT_TRUE(rclcpp::sleep_for(1ms));
  std::thread stopper([] {
      std::this_thread::sleep_for(20ms);
      rclcpp::shutdown();
    });
  const auto start = std::chrono::steady_clock::now();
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
  rclcpp::init(1, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::All);
  auto node = std::make_shared<rclcpp::Node>("signalled");
  auto timer = node->create_wall_timer(
    10ms, [] {
      static bool announced = false;
      if (!announced) {
        announced = true;
        std::printf("SPINNING\n");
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
  std::printf("STOPPED\n");
  std::fflush(stdout);
}

class SignalEndsSpin : public ::testing::TestWithParam<int> {};

TEST_P(SignalEndsSpin, ChildSpinsUntilSignalThenExitsCleanly)
{
  if (std::getenv(kChildEnv) != nullptr) {
    GTEST_SKIP();
  }
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=SignalChild.SpinsUntilSignal";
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
  pid_t pid = 0;
  ASSERT_EQ(
    posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, child_argv, child_env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  // Reads the child's output until `marker` appears or the time-out passes.
  std::string output;
  auto read_until = [&](const std::string & marker, std::chrono::milliseconds timeout) {
      const auto end = std::chrono::steady_clock::now() + timeout;
      while (output.find(marker) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
          return false;
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
          continue;
        }
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0) {
          return false;
        }
        output.append(buffer, static_cast<size_t>(n));
      }
      return true;
    };
  const bool spinning = read_until("SPINNING", 20000ms);
  kill(pid, GetParam());
  const bool stopped = spinning && read_until("STOPPED", 20000ms);
  int status = 0;
  if (!stopped) {
    kill(pid, SIGKILL);
  }
  waitpid(pid, &status, 0);
  close(out[0]);
  EXPECT_TRUE(spinning) << output;
  EXPECT_TRUE(stopped) << output;
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEndsSpin, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
