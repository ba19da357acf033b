// Runs one role of this test binary in a second process: the binary itself,
// restricted to the disabled test "DdsHelper.DISABLED_<role>". The helper
// inherits the environment (its DDS domain among it) plus the given
// variables, and lives until it returns or the parent closes its stdin.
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

class HelperProcess
{
public:
  HelperProcess(const std::string & role, const std::map<std::string, std::string> & env)
  {
    int fds[2];
    if (::pipe(fds) != 0) {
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
      finish(std::chrono::seconds(5));
    }
    if (stdin_ >= 0) {
      ::close(stdin_);
    }
  }

  HelperProcess(const HelperProcess &) = delete;
  HelperProcess & operator=(const HelperProcess &) = delete;

  // Closes the helper's stdin and waits for its exit; returns its exit code
  // (-1 when it did not end in time or died of a signal).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(5))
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
};

// In a helper: blocks until the parent closes stdin (or the timeout passes).
inline void wait_for_parent(std::chrono::milliseconds timeout = std::chrono::seconds(10))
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
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Polls `condition` until it holds or the timeout passes.
inline bool wait_until(const std::function<bool()> & condition,
  std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string env_or(const char * name, const std::string & fallback)
{
  const char * value = std::getenv(name);
  return value ? value : fallback;
}

}  // namespace velmarin_test
