// The power-off command's runner: a command's status, and a Ctrl-C that comes
// while the command runs, which must still stop the program.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "support/eventually.hpp"
#include "velmarin_can_bridge/node/shell_command.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

// The caller's blocked signals are its own: the command starts with none.
TEST(ShellCommand, GivesTheCommandsStatusAndLeavesItNoSignalBlocked)
{
  struct Case
  {
    const char * command;
    bool exited;
    int value;  // the exit code, or the signal that ended it
  };
  const std::vector<Case> cases = {
    {"exit 0", true, 0},
    {"exit 3", true, 3},
    {"kill -TERM $$; exit 0", false, SIGTERM},
  };
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &before), 0);
  for (const Case & c : cases) {
    SCOPED_TRACE(c.command);
    const int status = run_shell_command(c.command);
    ASSERT_NE(status, -1);
    ASSERT_EQ(WIFEXITED(status), c.exited) << status;
    EXPECT_EQ(c.exited ? WEXITSTATUS(status) : WTERMSIG(status), c.value);
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

// std::system ignores SIGINT in the whole process while its command runs: a
// Ctrl-C then (the power button's "sudo systemctl poweroff" under way) was
// lost and the program kept running. The command here sends the SIGINT to
// the program itself, while the runner waits for it.
TEST(ShellCommand, ASigintWhileTheCommandRunsStopsRos)
{
  rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::SigInt);
  const int status = run_shell_command("kill -INT $PPID");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(eventually([] {return !rclcpp::ok();}));
  rclcpp::shutdown();
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
