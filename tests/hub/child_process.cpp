/*
 * Spawns a test program with posix_spawn and joins its standard output and standard input to
 * pipes, so a test can read output line by line, write lines, signal the program and collect its
 * exit status. The constructor builds the argument list and a merged environment, then spawns.
 * fill pulls one chunk of output into buffer_ under a deadline, and read_line and read_rest both
 * take from that shared buffer. wait caches the reaped status in status_, which send_signal and
 * the destructor check so a reaped pid is never signaled or waited for again. read_hub_port parses
 * a hub's first output line for its port.
 */
#include "hub/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace velmarin_can_bridge::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Folds a wait status into one code: the program's own code if it exited, else 128 plus the signal
// number, so a kill by SIGTERM (15) gives 143.
int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Extra entries come first; an inherited entry is kept only if no extra entry starts with its name
// and '='. So "VCAN_HUB=x" replaces an inherited "VCAN_HUB=y" but leaves "VCAN_HUB_PORT=..."
// alone.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged = extra;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The name keeps its '=', so one variable is never taken for a prefix of another.
    const std::string name = text.substr(0, text.find('=') + 1);
    bool overridden = false;
    for (const std::string& added : extra) {
      overridden = overridden || added.compare(0, name.size(), name) == 0;
    }
    if (!overridden) {
      merged.push_back(text);
    }
  }
  return merged;
}

// Returns pointers into the strings, ended by nullptr as posix_spawn expects; they stay valid only
// while the vector lives unchanged, which is why the constructor keeps args and env alive until
// the spawn returns.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) {
    result.push_back(s.data());
  }
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment) {
  int pipe_fds[2];
  int input_fds[2];
  // O_CLOEXEC keeps the test's pipe ends out of this and every later child; the dup2 copies on
  // descriptors 0 and 1 do not carry the flag, so the child keeps them.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // A throwing constructor runs no destructor, so the first pair is closed by hand here.
  if (::pipe2(input_fds, O_CLOEXEC) != 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, input_fds[0], STDIN_FILENO);
  // Copied because pointers needs mutable strings for data().
  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_environment(environment);
  std::vector<char*> arg_pointers = pointers(args);
  std::vector<char*> env_pointers = pointers(env);
  // The programs keep SIGINT ignored on entry, as a background job has it:
  // whatever the test runner was started with, they start with the default.
  posix_spawnattr_t attributes;
  // Only SIGINT is reset; other dispositions the child inherits stay as they are, and a wrapper
  // such as env can still re-ignore SIGINT before starting the real program.
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  // posix_spawn takes args[0] as a path, with no PATH search, and returns its error number instead
  // of setting errno, hence strerror(result).
  const int result = ::posix_spawn(&pid_, args[0].c_str(), &actions, &attributes,
                                   arg_pointers.data(), env_pointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ::close(input_fds[0]);
  // The child's ends are closed before this check on both paths, so end of output arrives once the
  // child closes its stdout, and the child sees end of input after close_input.
  if (result != 0) {
    ::close(pipe_fds[0]);
    ::close(input_fds[1]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(result));
  }
  output_ = pipe_fds[0];
  input_ = input_fds[1];
}

// If wait never reaped the program, it is killed and reaped here so no process or zombie outlives
// the object.
ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  close_input();
  ::close(output_);
}

bool ChildProcess::write_line(const std::string& line) {
  if (input_ < 0) {
    return false;
  }
  // A program that has ended must not take the test down with SIGPIPE.
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // With SIGPIPE blocked on this thread, writing to a pipe whose reader has gone fails with EPIPE
  // instead of ending the test.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const std::string text = line + "\n";
  std::size_t written = 0;
  // Loops over partial writes and retries on EINTR; any other error, or a write of zero, stops
  // with the line unfinished.
  while (written < text.size()) {
    const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // A failed write may have left SIGPIPE pending; a zero-time sigtimedwait consumes it so
  // restoring the mask does not deliver it.
  if (written < text.size()) {
    const timespec no_wait{0, 0};
    ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written == text.size();
}

void ChildProcess::close_input() {
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
}

// Waits at most until the deadline, then reads one chunk of up to 4096 bytes. It returns false on
// time-out, poll error or end of output, and remembers the end so later calls return at once.
bool ChildProcess::fill(Clock::time_point deadline) {
  if (output_ended_) {
    return false;
  }
  // Rounding up turns a deadline 0.3 ms away into a 1 ms poll rather than 0; a deadline already
  // past becomes 0, a single check.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd descriptor{output_, POLLIN, 0};
  if (::poll(&descriptor, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
    return false;
  }
  char chunk[4096];
  const ssize_t n = ::read(output_, chunk, sizeof chunk);
  // Zero means the child closed its end; both this and an error mark the output ended.
  if (n <= 0) {
    output_ended_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Reads more only while no full line is buffered. A last line with no newline is never returned
// here; it stays in buffer_ for read_rest.
std::optional<std::string> ChildProcess::read_line(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (!fill(deadline)) {
      return std::nullopt;
    }
  }
}

std::string ChildProcess::read_rest(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  // Hands over everything buffered, including any unfinished line, and leaves buffer_ empty.
  return std::exchange(buffer_, std::string());
}

void ChildProcess::send_signal(int signal) {
  // After reaping, the pid may already belong to another process, so no signal is sent.
  if (!status_) {
    ::kill(pid_, signal);
  }
}

// Polls waitpid without blocking every 2 ms until reaped or past the deadline; a 0 ms timeout
// checks once. Once reaped, later calls return the cached status.
std::optional<int> ChildProcess::wait(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = exit_code(status);
    } else if (Clock::now() > deadline) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return status_;
}

std::uint16_t read_hub_port(ChildProcess& hub, ChildProcess::Timeout timeout) {
  const std::optional<std::string> line = hub.read_line(timeout);
  const std::string prefix = "vcan_hub: listening on ";
  if (!line || line->compare(0, prefix.size(), prefix) != 0) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoul(line->substr(line->rfind(':') + 1)));
}

// The path is fixed at compile time by joining the VELMARIN_BINARY_DIR string literal with the
// program's relative path.
std::string vcan_hub_program() { return VELMARIN_BINARY_DIR "/sim/vcan_hub"; }

std::string board_sim_program() { return VELMARIN_BINARY_DIR "/sim/board_sim"; }

}  // namespace velmarin_can_bridge::testing
