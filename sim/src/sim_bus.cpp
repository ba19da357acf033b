#include "velmarin_sim/sim_bus.hpp"

#include <lely/can/msg.h>
#include <lely/ev/loop.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>
#include <lely/io2/sys/timer.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <ctime>
#include <stdexcept>
#include <string>

namespace velmarin_can_bridge::sim
{

namespace
{

can_msg to_can_msg(const Frame & frame)
{
  can_msg msg = CAN_MSG_INIT;
  msg.id = frame.id;
  msg.flags = frame.rtr ? CAN_FLAG_RTR : 0;
  msg.len = frame.len;
  std::copy_n(frame.data.begin(), frame.len, msg.data);
  return msg;
}

Frame from_can_msg(const can_msg & msg)
{
  Frame frame;
  frame.id = msg.id;
  frame.rtr = (msg.flags & CAN_FLAG_RTR) != 0;
  frame.len = static_cast<uint8_t>(std::min<unsigned>(msg.len, 8));
  std::copy_n(msg.data, frame.len, frame.data.begin());
  return frame;
}

// The queue length of a Linux CAN driver: asking for more would need the
// privilege to raise the interface's own.
constexpr std::size_t kTxQueueLength = 10;

}  // namespace

/// The Lely objects of one run, created by start() and destroyed after the join.
struct SimBus::Runtime
{
  explicit Runtime(const std::string & bus_name)
  : poll(ctx),
    loop(poll.get_poll()),
    controller(bus_name.c_str(), kTxQueueLength),
    channel(poll, loop.get_executor()),
    timer(poll, loop.get_executor(), CLOCK_MONOTONIC)
  {
    channel.open(controller);
  }

  /// Arms the step timer for `when` (steady clock); disarms it without one.
  void arm(std::optional<TimePoint> when)
  {
    std::error_code ec;
    if (when) {
      armed_at = *when;
      timer.settime(lely::io::TimerBase::time_point(
          std::chrono::duration_cast<lely::io::TimerBase::duration>(when->time_since_epoch())),
        {}, ec);
    } else {
      armed_at.reset();
      timer.settime(lely::io::TimerBase::duration::zero(), {}, ec);
    }
  }

  /// A node changed from outside: step now. Any thread.
  void wake()
  {
    wakes.fetch_add(1);
    std::error_code ec;
    timer.settime(std::chrono::nanoseconds(1), {}, ec);
  }

  void write(const Frame & frame)
  {
    std::error_code ec;
    {
      std::lock_guard<std::mutex> lock(write_mutex);
      if (!open) {
        return;
      }
      channel.write(to_can_msg(frame), 0, ec);
    }
    if (ec) {
      failed_writes.fetch_add(1, std::memory_order_relaxed);
    }
  }

  lely::io::IoGuard guard;
  lely::io::Context ctx;
  lely::io::Poll poll;
  lely::ev::Loop loop;
  lely::io::CanController controller;
  lely::io::CanChannel channel;
  lely::io::Timer timer;
  std::mutex write_mutex;
  bool open = true;  // guarded by write_mutex
  std::atomic<uint64_t> failed_writes{0};
  std::atomic<bool> stopping{false};
  /// Wakes from other threads; a step that began before one looks again.
  std::atomic<uint64_t> wakes{0};
  // Loop thread only.
  TimePoint last_step{};
  std::optional<TimePoint> armed_at;
  can_msg rx = CAN_MSG_INIT;
};

SimBus::SimBus(std::string bus_name)
: SimBus(std::move(bus_name), Options{})
{
}

SimBus::SimBus(std::string bus_name, Options options)
: bus_name_(std::move(bus_name)), options_(options)
{
  if (options_.tick.count() <= 0) {
    throw std::invalid_argument("SimBus: tick must be positive");
  }
}

SimBus::~SimBus()
{
  stop();
}

void SimBus::connect(SlaveNode & node)
{
  std::weak_ptr<Runtime> weak = runtime_;
  node.set_frame_sink([weak](const Frame & frame) {
      if (auto runtime = weak.lock()) {
        runtime->write(frame);
      }
    });
  node.set_wake_hook([weak]() {
      if (auto runtime = weak.lock()) {
        runtime->wake();
      }
    });
}

void SimBus::step(Runtime & rt)
{
  const uint64_t seen = rt.wakes.load();
  const auto nodes = snapshot();
  for (const auto & node : nodes) {
    node->advance();
  }
  rt.last_step = Clock::now();
  // Never sooner than one tick after this step: a node that changes with
  // time is stepped once per tick, as before; an idle one only when due.
  const TimePoint earliest = rt.last_step + options_.tick;
  std::optional<TimePoint> next;
  for (const auto & node : nodes) {
    const std::optional<TimePoint> due = node->on_steady_clock() ? node->next_due() : earliest;
    if (due) {
      next = std::max(earliest, next ? std::min(*next, *due) : *due);
    }
  }
  rt.arm(next);
  if (rt.wakes.load() != seen) {
    rt.arm(Clock::now());
  }
}

void SimBus::step_soon(Runtime & rt)
{
  // Frames may have changed what the nodes send: step within a tick.
  const TimePoint soon = std::max(Clock::now(), rt.last_step + options_.tick);
  if (!rt.armed_at || *rt.armed_at > soon) {
    rt.arm(soon);
  }
}

void SimBus::add(std::shared_ptr<SlaveNode> node, bool power_on)
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto & member : members_) {
    if (member.node->node_id() == node->node_id()) {
      throw std::invalid_argument("SimBus: node " + std::to_string(node->node_id()) +
              " is already on bus " + bus_name_);
    }
  }
  members_.push_back(Member{node, power_on});
  if (runtime_) {
    connect(*node);
    if (power_on) {
      node->power_on();
    }
  }
}

void SimBus::remove(uint8_t node_id)
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(members_.begin(), members_.end(),
      [node_id](const Member & m) {return m.node->node_id() == node_id;});
  if (it != members_.end()) {
    it->node->set_frame_sink(nullptr);
    it->node->set_wake_hook(nullptr);
    members_.erase(it);
  }
}

std::shared_ptr<SlaveNode> SimBus::node(uint8_t node_id) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto & member : members_) {
    if (member.node->node_id() == node_id) {
      return member.node;
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<SlaveNode>> SimBus::snapshot() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<SlaveNode>> nodes;
  nodes.reserve(members_.size());
  for (const auto & member : members_) {
    nodes.push_back(member.node);
  }
  return nodes;
}

void SimBus::start()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (runtime_) {
    return;
  }
  auto runtime = std::make_shared<Runtime>(bus_name_);
  runtime_ = runtime;
  for (auto & member : members_) {
    connect(*member.node);
  }

  // Reads and ticks re-arm themselves until the loop is stopped. They run only on
  // the loop thread, which stop() joins before the runtime is destroyed.
  Runtime * rt = runtime.get();
  auto read = std::make_shared<std::function<void()>>();
  auto tick = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weak_read = read;
  std::weak_ptr<std::function<void()>> weak_tick = tick;
  *read = [this, rt, weak_read]() {
      rt->channel.submit_read(&rt->rx, nullptr, nullptr,
        [this, rt, weak_read](int result, std::error_code ec) {
          if (ec || rt->stopping) {
            return;
          }
          if (result == 1) {
            const Frame frame = from_can_msg(rt->rx);
            for (const auto & node : snapshot()) {
              node->handle_frame(frame);
            }
            step_soon(*rt);
          }
          if (auto again = weak_read.lock()) {
            (*again)();
          }
        });
    };
  *tick = [this, rt, weak_tick]() {
      rt->timer.submit_wait([this, rt, weak_tick](int, std::error_code ec) {
          if (ec || rt->stopping) {
            return;
          }
          step(*rt);
          if (auto again = weak_tick.lock()) {
            (*again)();
          }
        });
    };
  runtime->arm(Clock::now() + options_.tick);
  (*read)();
  (*tick)();

  for (auto & member : members_) {
    if (member.power_on) {
      member.node->power_on();
    }
  }
  thread_ = std::thread([rt, read, tick]() {rt->loop.run();});
}

void SimBus::stop()
{
  std::shared_ptr<Runtime> runtime;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    runtime = std::move(runtime_);
    runtime_.reset();
    for (auto & member : members_) {
      member.node->set_frame_sink(nullptr);
      member.node->set_wake_hook(nullptr);
    }
  }
  if (!runtime) {
    return;
  }
  runtime->stopping = true;
  runtime->loop.stop();
  if (thread_.joinable()) {
    thread_.join();
  }
  {
    std::lock_guard<std::mutex> lock(runtime->write_mutex);
    runtime->open = false;
  }
  runtime->ctx.shutdown();
  // The cancelled read and wait complete here instead of being left queued
  // on a loop that no longer runs.
  runtime->loop.restart();
  runtime->loop.poll();
}

bool SimBus::running() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime_ != nullptr;
}

uint64_t SimBus::failed_writes() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime_ ? runtime_->failed_writes.load() : 0;
}

}  // namespace velmarin_can_bridge::sim
