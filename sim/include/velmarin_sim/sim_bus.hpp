// Runtime of simulated boards: a set of slave nodes on one CAN bus, served by one
// Lely event loop on one thread.
//
// start() opens a lely::io::CanController by bus name (an in-process virtual bus
// such as "vcan0"/"sim0", or a VCAN_HUB bus) with one lely::io::CanChannel, starts
// the loop thread and powers the nodes on (boot-up messages). Every received
// frame is handed to every node; a lely::io::Timer steps the nodes' time (heartbeats,
// TPDO timers, drive motion, delayed SDO answers) when one of them is due: at most
// once per tick while a node changes with time (a moving drive, a node on a clock
// of its own), within a tick of received frames, at once after a change from
// outside, and not at all while nothing is due. stop() (also the destructor)
// stops the loop, joins the thread and closes the channel; the nodes keep their
// state and can be started again.
//
// The nodes share the channel, so they do not hear each other; a master or a test
// on another channel of the bus hears all of them. All members may be called from
// any thread; nodes are used through their own thread-safe interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmarin_sim/slave_node.hpp"

namespace velmarin_can_bridge::sim
{

class SimBus
{
public:
  struct Options
  {
    /// Shortest time between two steps of the nodes.
    std::chrono::microseconds tick{1000};
  };

  explicit SimBus(std::string bus_name);
  /// @throws std::invalid_argument for a tick that is not positive.
  SimBus(std::string bus_name, Options options);
  ~SimBus();
  SimBus(const SimBus &) = delete;
  SimBus & operator=(const SimBus &) = delete;

  /// Adds a node. While running it is connected at once (and powered on when
  /// `power_on`); otherwise at start().
  /// @throws std::invalid_argument when a node with its id is already on the bus.
  void add(std::shared_ptr<SlaveNode> node, bool power_on = true);
  /// Disconnects the node with this id (it stays powered but goes unheard).
  void remove(uint8_t node_id);
  std::shared_ptr<SlaveNode> node(uint8_t node_id) const;

  /// Opens the bus and starts the loop thread.
  /// @throws std::system_error when the bus cannot be opened.
  void start();
  /// Stops and joins the loop thread; does nothing when not running.
  void stop();
  bool running() const;
  const std::string & bus_name() const { return bus_name_; }
  /// Frames whose write the bus refused (bus off, failing writes).
  uint64_t failed_writes() const;

private:
  struct Runtime;
  struct Member
  {
    std::shared_ptr<SlaveNode> node;
    bool power_on = true;
  };

  void connect(SlaveNode & node);
  /// Advances every node, then arms the timer for the earliest next due.
  void step(Runtime & rt);
  /// After received frames: a step within one tick.
  void step_soon(Runtime & rt);
  std::vector<std::shared_ptr<SlaveNode>> snapshot() const;

  const std::string bus_name_;
  const Options options_;
  mutable std::mutex mutex_;  // members_, runtime_
  std::vector<Member> members_;
  std::shared_ptr<Runtime> runtime_;
  std::thread thread_;
};

}  // namespace velmarin_can_bridge::sim
