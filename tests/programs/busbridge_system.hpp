// busbridge on a bus hub with the simulated boards, as processes: the hub, a
// bus observer that records every frame, board_sim with the shipped boards and
// busbridge with the shipped parameters. Shared by the end-to-end test and the
// round-trip benchmark.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "programs/dds_domain_claim.hpp"
#include "programs/program_support.hpp"
#include "programs/watched_process.hpp"
#include "vcan_hub/hub_client.hpp"

namespace velmarin_can_bridge::testing
{

// Every frame of one hub bus, as "ID DATA" ("000 1100"), recorded with the
// time it arrived on a thread of its own from the moment it has joined.
class BusObserver
{
public:
  using Clock = std::chrono::steady_clock;

  BusObserver(std::uint16_t port, const std::string & bus)
  : client_("127.0.0.1", port)
  {
    client_.join(bus);
    reader_ = std::thread([this] {read_frames();});
  }
  ~BusObserver()
  {
    stop_ = true;
    reader_.join();
  }
  BusObserver(const BusObserver &) = delete;
  BusObserver & operator=(const BusObserver &) = delete;

  std::size_t count(const std::string & fields) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked(fields);
  }
  // Waits until at least `at_least` frames equal `fields`.
  bool wait_for(const std::string & fields, std::size_t at_least, std::chrono::milliseconds timeout)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return seen_.wait_for(lock, timeout, [&] {return count_locked(fields) >= at_least;});
  }
  // Waits for a frame whose identifier is `id` ("7FE").
  bool wait_for_id(const std::string & id, std::chrono::milliseconds timeout)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return seen_.wait_for(lock, timeout, [&] {
               for (const auto & frame : frames_) {
                 if (frame.compare(0, id.size() + 1, id + " ") == 0) {return true;}
               }
               return false;
             });
  }

  // Frames recorded so far; a position to look from.
  std::size_t size() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  // The frames from position `from` on.
  std::vector<std::string> frames_from(std::size_t from) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return {frames_.begin() + static_cast<std::ptrdiff_t>(std::min(from, frames_.size())),
      frames_.end()};
  }
  // Waits for a frame that `matches` at position `from` or later; its
  // position, nothing on time-out.
  template<typename Match>
  std::optional<std::size_t> wait_matching_from(
    Match matches, std::size_t from, std::chrono::milliseconds timeout)
  {
    std::optional<std::size_t> found;
    std::unique_lock<std::mutex> lock(mutex_);
    seen_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < frames_.size(); ++i) {
          if (matches(frames_[i])) {
            found = i;
            return true;
          }
        }
        return false;
      });
    return found;
  }
  std::optional<std::size_t> wait_for_from(
    const std::string & fields, std::size_t from, std::chrono::milliseconds timeout)
  {
    return wait_matching_from(
      [&](const std::string & frame) {return frame == fields;}, from, timeout);
  }
  // When the frame at `position` arrived.
  Clock::time_point time_at(std::size_t position) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.at(position);
  }
  // When the hub passed the frame at `position` on, in seconds of its clock:
  // the time it was on the bus, whenever this process got to read it.
  double bus_seconds_at(std::size_t position) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return bus_seconds_.at(position);
  }

private:
  std::size_t count_locked(const std::string & fields) const
  {
    std::size_t n = 0;
    for (const auto & frame : frames_) {
      n += frame == fields ? 1 : 0;
    }
    return n;
  }
  // "< frame ID SECONDS.MICROS DATA >": SECONDS.MICROS.
  static double hub_stamp(const std::string & message)
  {
    const std::size_t id_end = message.find(' ', std::string("< frame ").size());
    return id_end == std::string::npos ? 0.0 : std::strtod(message.c_str() + id_end + 1, nullptr);
  }
  void read_frames()
  {
    while (!stop_) {
      const auto message = client_.read_message(std::chrono::milliseconds(50));
      if (!message || message->rfind("< frame ", 0) != 0) {continue;}
      {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(vcan_hub::frame_fields(*message));
        times_.push_back(Clock::now());
        bus_seconds_.push_back(hub_stamp(*message));
      }
      seen_.notify_all();
    }
  }

  vcan_hub::HubClient client_;
  mutable std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<std::string> frames_;
  std::vector<Clock::time_point> times_;
  std::vector<double> bus_seconds_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};


// The started system. The constructor returns once busbridge is ready; it
// throws with what the programs wrote when one of them does not come up.
class BusbridgeSystem
{
public:
  static constexpr const char * kBus = "can0";

  explicit BusbridgeSystem(const std::vector<std::string> & bridge_parameters)
  : domain_(160, 40)
  {
    hub_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{vcan_hub_program(), "--port", "0"});
    const std::uint16_t port = read_hub_port(*hub_, std::chrono::seconds(10));
    if (port == 0) {throw std::runtime_error("vcan_hub did not start");}
    vcan_hub_ = "VCAN_HUB=127.0.0.1:" + std::to_string(port);
    observer_ = std::make_unique<BusObserver>(port, kBus);

    boards_ = std::make_unique<ChildProcess>(
      merged_output_command(board_sim_program(), {"--bus", kBus}), environment());
    Outcome boards_out;
    if (!read_until(*boards_, boards_out, "board_sim: running", std::chrono::seconds(15))) {
      throw std::runtime_error("board_sim did not start:\n" + boards_out.all());
    }

    // The software stop is recorded in this system's own directory.
    std::vector<std::string> arguments{"--ros-args", "--params-file", kShippedParams,
      "-p", "software_estop_state_file:=" + estop_state_path()};
    append_parameters(arguments, kLoadedMachineParameters);
    append_parameters(arguments, bridge_parameters);
    bridge_ = std::make_unique<WatchedProcess>(kBusbridge, arguments, environment());
    if (!bridge_->wait_for("event=node_ready", std::chrono::seconds(25))) {
      throw std::runtime_error("busbridge did not start:\n" + bridge_->all());
    }
  }

  ~BusbridgeSystem()
  {
    // One still running after this is killed by its own destructor.
    if (bridge_running_) {bridge_->stop(SIGINT, std::chrono::seconds(10));}
    std::remove(estop_state_path().c_str());
  }
  BusbridgeSystem(const BusbridgeSystem &) = delete;
  BusbridgeSystem & operator=(const BusbridgeSystem &) = delete;

  // The environment of every program: the recording sudo alone on PATH, DDS
  // on the claimed domain, the hub.
  std::vector<std::string> environment() const
  {
    return {"PATH=" + sudo_.dir(), "VELMARIN_DDS=1", "ROS_DOMAIN_ID=" + std::to_string(domain_.id()),
      vcan_hub_, "CYCLONEDDS_URI="};
  }
  // Puts this process on the system's DDS domain; call before rclcpp::init.
  void join_domain() const
  {
    domain_.join();
  }

  // One command on board_sim's control input; its answer line.
  std::string board_command(const std::string & command)
  {
    return board_sim_command(*boards_, command);
  }

  // SIGINT to busbridge; its exit status, or -1 when it does not end in time.
  int interrupt_bridge()
  {
    const auto status = bridge_->stop(SIGINT, std::chrono::seconds(15));
    bridge_running_ = !status.has_value();
    return status.value_or(-1);
  }

  // Where busbridge records the software stop.
  std::string estop_state_path() const {return sudo_.dir() + "/software_estop";}

  BusObserver & observer() {return *observer_;}
  WatchedProcess & bridge_output() {return *bridge_;}
  const FakeSudo & sudo() const {return sudo_;}

private:
  FakeSudo sudo_;
  DdsDomainClaim domain_;
  std::string vcan_hub_;
  std::unique_ptr<ChildProcess> hub_;
  std::unique_ptr<BusObserver> observer_;
  std::unique_ptr<ChildProcess> boards_;
  std::unique_ptr<WatchedProcess> bridge_;
  bool bridge_running_ = true;
};

}  // namespace velmarin_can_bridge::testing
