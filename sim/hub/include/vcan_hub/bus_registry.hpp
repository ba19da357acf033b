#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmarin_can_bridge::vcan_hub {

class ClientSession;

/// A named virtual bus and its clients, in the order they joined.
struct Bus {
  std::string name;
  std::vector<ClientSession*> members;
};

/// The buses the hub serves. A bus exists while it has a member.
class BusRegistry {
 public:
  /// Adds `session` to the bus `name`, creating the bus if needed. The
  /// returned bus stays valid while it has members.
  Bus* join(const std::string& name, ClientSession* session);
  /// Removes `session` from `bus`; a bus left empty is dropped.
  void leave(Bus* bus, ClientSession* session);

  std::size_t bus_count() const { return buses_.size(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<Bus>> buses_;
};

}  // namespace velmarin_can_bridge::vcan_hub
