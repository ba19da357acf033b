// A program under test whose output is read on a thread of its own, each line
// kept with the time it arrived, so that a test can wait for lines and compare
// their times while it talks to the program over ROS 2.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "programs/program_support.hpp"

namespace velmarin_can_bridge::testing
{

class WatchedProcess
{
public:
  using Clock = std::chrono::steady_clock;

  struct Line
  {
    Clock::time_point time;
    std::string text;
  };

  WatchedProcess(
    const std::string & program, const std::vector<std::string> & arguments,
    const std::vector<std::string> & environment)
  : child_(merged_output_command(program, arguments), environment),
    reader_([this] {read_all();})
  {
  }

  ~WatchedProcess()
  {
    if (!ended()) {
      child_.send_signal(SIGKILL);
    }
    reader_.join();
  }

  WatchedProcess(const WatchedProcess &) = delete;
  WatchedProcess & operator=(const WatchedProcess &) = delete;

  /// The index of the first line from `from` on that holds `text`, waiting
  /// for it up to `timeout`; nothing on time-out or at the end of the output.
  std::optional<size_t> wait_for(
    const std::string & text, ChildProcess::Timeout timeout, size_t from = 0)
  {
    std::optional<size_t> found;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].text.find(text) != std::string::npos) {
          found = i;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  std::vector<Line> lines() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  size_t line_count() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

  /// Every line read so far, as the tests' common record of a program's output.
  Outcome outcome() const
  {
    Outcome outcome;
    for (auto & line : lines()) {outcome.lines.push_back(std::move(line.text));}
    return outcome;
  }

  /// Every line read so far, for failure messages.
  std::string all() const {return outcome().all();}

  bool has_sanitizer_report() const {return outcome().has_sanitizer_report();}

  void send_signal(int signal) {child_.send_signal(signal);}
  bool write_line(const std::string & line) {return child_.write_line(line);}

  /// Sends `signal`, reads the output to its end and returns the exit status
  /// (nothing if the program is still running after `timeout`).
  std::optional<int> stop(int signal, ChildProcess::Timeout timeout)
  {
    child_.send_signal(signal);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, timeout, [this] {return ended_;});
    }
    return child_.wait(timeout);
  }

private:
  bool ended() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

  void read_all()
  {
    // The program's end closes the pipe, which ends the wait.
    while (auto line = child_.read_line(std::chrono::hours(1))) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({Clock::now(), std::move(*line)});
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  ChildProcess child_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace velmarin_can_bridge::testing
