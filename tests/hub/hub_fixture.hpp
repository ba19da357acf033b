/*
 * Gives hub tests an in-process HubServer running on its own thread, clients connected to it, and
 * a helper that builds frames.
 */
#pragma once

#include <chrono>
#include <thread>

#include "vcan_hub/hub_client.hpp"
#include "vcan_hub/hub_server.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::vcan_hub::testing {

using namespace std::chrono_literals;
using velmarin_can_bridge::testing::kPatience;

/// A hub served on a free loopback port by a thread of the test.
class RunningHub {
 public:
  // server_ is declared before thread_, so it is fully built before the thread starts calling run
  // on it.
  explicit RunningHub(HubLimits limits = {})
      : server_(config(limits)), thread_([this] { server_.run(); }) {}
  // Stop comes first; joining a thread still inside run would wait forever.
  ~RunningHub() {
    server_.stop();
    thread_.join();
  }

  HubServer& server() { return server_; }
  std::uint16_t port() const { return server_.port(); }

  HubClient connect() { return HubClient("127.0.0.1", port()); }
  // The returned client has already joined the bus.
  HubClient join(const std::string& bus) {
    HubClient client = connect();
    client.join(bus);
    return client;
  }

  /// Waits until the hub serves `count` clients.
  bool wait_for_clients(std::size_t count, std::chrono::milliseconds timeout = kPatience) {
    return velmarin_can_bridge::testing::eventually(
        [&] { return server_.client_count() == count; }, timeout);
  }

 private:
  static HubConfig config(HubLimits limits) {
    HubConfig config;
    config.limits = limits;
    return config;
  }

  HubServer server_;
  std::thread thread_;
};

inline HubFrame make_frame(std::uint32_t id, std::initializer_list<std::uint8_t> bytes) {
  HubFrame frame;
  frame.id = id;
  // extended is set from the id alone, and length counts the bytes given, so make_frame(0x123, {1,
  // 2}) is standard with length 2.
  frame.extended = id > kMaxStandardId;
  for (std::uint8_t byte : bytes) {
    frame.data[frame.length++] = byte;
  }
  return frame;
}

}  // namespace velmarin_can_bridge::vcan_hub::testing
