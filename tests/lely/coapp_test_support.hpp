// Shared fixtures of the coapp master tests: a master on an in-process
// virtual bus with its loop on a thread of its own (as the system runs it), a
// scripted peer that answers the master's frames, bounded waits for futures
// and for events recorded by the master's hooks.
#ifndef TESTS_LELY_COAPP_TEST_SUPPORT_HPP_
#define TESTS_LELY_COAPP_TEST_SUPPORT_HPP_

#include "lely/io_test_support.hpp"

#include <lely/coapp/driver.hpp>
#include <lely/coapp/master.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/sys/timer.hpp>
#include <velmarin_can_bridge/vcan/virtual_bus.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace coapp_test {

using namespace std::chrono_literals;
using velmarin_can_bridge::testing::kPatience;
using lely_io_test::frame;

inline std::string master_eds() {
  return std::string(VELMARIN_SOURCE_DIR) + "/canopen/master_general.eds";
}

/// Waits (without running the loop: it runs on its own thread) until the
/// future is ready; returns whether it became ready within `timeout`.
template <class F>
bool wait_ready(F& future, lely::ev::Executor exec, std::chrono::milliseconds timeout = kPatience) {
  auto done = std::make_shared<std::promise<void>>();
  auto ready = done->get_future();
  future.submit(exec, [done] { done->set_value(); });
  return ready.wait_for(timeout) == std::future_status::ready;
}

/// The SDO abort code held by a failed SDO future (0 on success).
template <class F>
uint32_t abort_code(F& future) {
  try {
    future.get().value();
  } catch (const lely::canopen::SdoError& e) {
    return static_cast<uint32_t>(e.code().value());
  }
  return 0;
}

/// A thread-safe list of what happened, with bounded waits.
template <class T>
class Recorder {
 public:
  void add(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }

  std::vector<T> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

  std::size_t size() const { return items().size(); }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
  }

  bool wait_for_size(std::size_t n, std::chrono::milliseconds timeout = kPatience) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }

  bool wait_for(const std::function<bool(const std::vector<T>&)>& pred,
                std::chrono::milliseconds timeout = kPatience) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(items_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<T> items_;
};

struct BootReport {
  uint8_t id;
  lely::canopen::NmtState state;
  char es;
  std::string what;
};

struct EmcyReport {
  uint8_t id;
  uint16_t eec;
  uint8_t er;
  std::vector<uint8_t> msef;
};

/// The master with the protected calls that the tests make from outside.
class TestMaster : public lely::canopen::AsyncMaster {
 public:
  using AsyncMaster::AsyncMaster;
  using BasicMaster::CancelSdo;
  using BasicMaster::IsConfig;
};

/// The I/O objects, a master and its loop thread. The hooks of the master
/// record into the public recorders.
class MasterRig {
 public:
  explicit MasterRig(uint8_t id = 1, const std::string& eds = master_eds(), bool start = true)
      : bus_name(lely_io_test::unique_bus()),
        bus(bus_name),
        tap(bus),
        ctrl(bus_name.c_str(), 10),
        chan(poll, loop.get_executor()),
        peer(poll, loop.get_executor()),
        timer(poll, loop.get_executor(), CLOCK_MONOTONIC) {
    chan.open(ctrl);
    peer.open(ctrl);
    master = std::make_unique<TestMaster>(timer, chan, eds, "", id);
    // Boards answer late on a busy machine: a time-out only where a test sets
    // one, yet well inside the waits of the tests.
    master->SetTimeout(1000ms);
    master->OnBoot([this](uint8_t node, lely::canopen::NmtState st, char es,
                          const std::string& what) { boots.add({node, st, es, what}); });
    master->OnState([this](uint8_t node, lely::canopen::NmtState st) {
      states.add({node, st});
    });
    master->OnHeartbeat([this](uint8_t node, bool occurred) {
      heartbeats.add({node, occurred});
    });
    master->OnEmcy([this](uint8_t node, uint16_t eec, uint8_t er, uint8_t msef[5]) {
      emcys.add({node, eec, er, std::vector<uint8_t>(msef, msef + 5)});
    });
    submit_peer_read();
    if (start) start_loop();
  }

  ~MasterRig() {
    stop_loop();
    drivers_hold.clear();
    master.reset();
  }

  void start_loop() {
    thread = std::thread([this] {
      while (!loop.stopped())
        if (loop.run() == 0) std::this_thread::sleep_for(1ms);
    });
  }

  void stop_loop() {
    loop.stop();
    if (thread.joinable()) thread.join();
  }

  lely::ev::Executor exec() const { return loop.get_executor(); }

  /// Frames the peer writes in answer to each frame it reads.
  void respond(std::function<std::vector<can_msg>(const can_msg&)> f) {
    std::lock_guard<std::mutex> lock(responder_mutex_);
    responder_ = std::move(f);
  }

  /// Writes a frame as another node.
  void send(const can_msg& msg) { peer.write(msg, 100); }

  /// Runs `f` on the loop thread and waits for it. `f` may use the caller's
  /// locals, so this never returns before `f` ran.
  void on_loop(std::function<void()> f) {
    auto done = std::make_shared<std::promise<void>>();
    auto ready = done->get_future();
    exec().post([f, done] {
      f();
      done->set_value();
    });
    if (ready.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "the master's loop ran no task for 30 s\n");
      std::abort();
    }
  }

  /// Frames the master wrote (the tap sees every write; the peer's are
  /// filtered out by their identifiers when needed).
  std::vector<can_msg> frames_with_id(uint32_t id) const {
    std::vector<can_msg> out;
    for (const auto& m : tap.frames())
      if (m.id == id) out.push_back(m);
    return out;
  }

  lely::io::IoGuard guard;
  lely::io::Context ctx;
  lely::io::Poll poll{ctx};
  lely::ev::Loop loop{poll.get_poll()};
  std::string bus_name;
  velmarin_can_bridge::vcan::VirtualBus bus;
  velmarin_can_bridge::vcan::Tap tap;
  lely::io::CanController ctrl;
  lely::io::CanChannel chan;
  lely::io::CanChannel peer;
  lely::io::Timer timer;
  std::unique_ptr<TestMaster> master;
  std::vector<std::shared_ptr<void>> drivers_hold;
  std::thread thread;

  Recorder<BootReport> boots;
  Recorder<std::pair<uint8_t, lely::canopen::NmtState>> states;
  Recorder<std::pair<uint8_t, bool>> heartbeats;
  Recorder<EmcyReport> emcys;
  Recorder<can_msg> peer_frames;

 private:
  void submit_peer_read() {
    peer.submit_read(&peer_msg_, nullptr, nullptr, [this](int result, std::error_code ec) {
      if (ec || result < 0) return;
      if (result == 1) {
        peer_frames.add(peer_msg_);
        std::function<std::vector<can_msg>(const can_msg&)> f;
        {
          std::lock_guard<std::mutex> lock(responder_mutex_);
          f = responder_;
        }
        if (f)
          for (const auto& reply : f(peer_msg_)) peer.write(reply, 100);
      }
      submit_peer_read();
    });
  }

  can_msg peer_msg_ = CAN_MSG_INIT;
  std::mutex responder_mutex_;
  std::function<std::vector<can_msg>(const can_msg&)> responder_;
};

/// An 8-byte frame.
inline can_msg frame8(uint32_t id, std::initializer_list<uint8_t> data) {
  can_msg msg = CAN_MSG_INIT;
  msg.id = id;
  msg.len = 8;
  std::size_t i = 0;
  for (uint8_t b : data) msg.data[i++] = b;
  return msg;
}

inline std::vector<uint8_t> payload(const can_msg& msg) {
  return std::vector<uint8_t>(msg.data, msg.data + msg.len);
}

}  // namespace coapp_test

#endif  // TESTS_LELY_COAPP_TEST_SUPPORT_HPP_
