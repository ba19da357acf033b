// Runs one role of this test binary in a second process: the binary itself,
// restricted to the disabled test "DdsHelper.DISABLED_<role>". The helper
// inherits the environment (its DDS domain among it) plus the given
// variables, and lives until it returns or the parent closes its stdin.
//
// Signals between the two: the parent writes a byte to the helper's stdin
// (go()), the helper waits for it (wait_for_go()); the helper creates the file
// named by DDS_TEST_READY (signal_ready()), the parent waits for it
// (wait_ready()).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

extern char ** environ;

namespace velmarin_test
{

// Gives this test process a DDS domain and topic prefix of its own, so that
// test processes running at the same time never see each other.
inline void isolate_dds()
{
  const std::string domain = std::to_string(1 + ::getpid() % 200);
  ::setenv("ROS_DOMAIN_ID", domain.c_str(), 1);
  ::setenv("VELMARIN_DDS", "1", 1);
  ::unsetenv("CYCLONEDDS_URI");
}

inline std::string unique_name(const std::string & base)
{
  return "/t" + std::to_string(::getpid()) + "/" + base;
}

using velmarin_can_bridge::testing::kPatience;

// How long a helper waits for its parent's word at most: longer than the
// parent's own waits for what the helper does (a closed stdin ends it sooner,
// and stdin closes when the parent ends).
constexpr std::chrono::milliseconds kHelperLifetime = 4 * kPatience;

class HelperProcess
{
public:
  HelperProcess(const std::string & role, std::map<std::string, std::string> env = {})
  {
    static int serial = 0;
    ready_file_ = "/tmp/velmarin_dds_ready_" + std::to_string(::getpid()) + "_" +
      std::to_string(++serial);
    ::unlink(ready_file_.c_str());
    env["DDS_TEST_READY"] = ready_file_;
    int fds[2];
    // Close-on-exec: a later helper must not hold this one's stdin open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> environment;
    for (char ** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::string key = text.substr(0, text.find('='));
      if (env.count(key) == 0) {
        environment.push_back(text);
      }
    }
    for (const auto & [key, value] : env) {
      environment.push_back(key + "=" + value);
    }
    std::vector<std::string> args{
      "/proc/self/exe", "--gtest_filter=DdsHelper.DISABLED_" + role,
      "--gtest_also_run_disabled_tests", "--gtest_brief=1"};
    std::vector<char *> argv;
    for (auto & arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto & entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const int rc = ::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) {
      ::close(fds[1]);
      throw std::runtime_error("posix_spawn failed");
    }
    stdin_ = fds[1];
  }

  ~HelperProcess()
  {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
    if (stdin_ >= 0) {
      ::close(stdin_);
    }
    ::unlink(ready_file_.c_str());
  }

  // Lets a helper that waits in wait_for_go() go on.
  void go()
  {
    const char byte = 'g';
    if (::write(stdin_, &byte, 1) != 1) {
      throw std::runtime_error("cannot signal the helper");
    }
  }

  // Waits until the helper has called signal_ready().
  bool wait_ready(std::chrono::milliseconds timeout = kPatience)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::access(ready_file_.c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  HelperProcess(const HelperProcess &) = delete;
  HelperProcess & operator=(const HelperProcess &) = delete;

  // Closes the helper's stdin and waits for its exit; returns its exit code
  // (-1 when it did not end in time or died of a signal).
  int finish(std::chrono::milliseconds timeout = kPatience)
  {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string ready_file_;
};

// In a helper: tells the parent that it is ready.
inline void signal_ready()
{
  const char * path = std::getenv("DDS_TEST_READY");
  if (path != nullptr) {
    const int fd = ::open(path, O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

// In a helper: waits for the parent's go(), calling `tick` (when given) every
// millisecond meanwhile; false when stdin closed first or the timeout passed.
inline bool wait_for_go(
  std::chrono::milliseconds timeout = kHelperLifetime,
  const std::function<void()> & tick = {})
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
  char byte = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 1) {
      return true;
    }
    if (n == 0) {
      return false;
    }
    if (tick) {
      tick();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// In a helper: blocks until the parent closes stdin (or the timeout passes),
// calling `tick` (when given) every few milliseconds meanwhile.
inline void wait_for_parent(
  std::chrono::milliseconds timeout = kHelperLifetime,
  const std::function<void()> & tick = {})
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
  char buffer[64];
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n == 0) {
      return;
    }
    if (n > 0) {
      continue;
    }
    if (tick) {
      tick();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Polls `condition` until it holds or the timeout passes.
inline bool wait_until(const std::function<bool()> & condition,
  std::chrono::milliseconds timeout = kPatience)
{
  return velmarin_can_bridge::testing::eventually(condition, timeout);
}

inline std::string env_or(const char * name, const std::string & fallback)
{
  const char * value = std::getenv(name);
  return value ? value : fallback;
}

}  // namespace velmarin_test
