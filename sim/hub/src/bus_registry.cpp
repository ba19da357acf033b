/*
 * Holds each named bus in a map that owns it. A bus is created on its first join and erased when
 * its last member leaves, so a bus exists only while it has members.
 */
#include "vcan_hub/bus_registry.hpp"

#include <algorithm>

namespace velmarin_can_bridge::vcan_hub {

Bus* BusRegistry::join(const std::string& name, ClientSession* session) {
  // operator[] inserts an empty entry for a new name, which the next step fills.
  std::unique_ptr<Bus>& bus = buses_[name];
  if (!bus) {
    bus = std::make_unique<Bus>();
    bus->name = name;
  }
  bus->members.push_back(session);
  return bus.get();
}

void BusRegistry::leave(Bus* bus, ClientSession* session) {
  auto& members = bus->members;
  members.erase(std::remove(members.begin(), members.end(), session), members.end());
  if (members.empty()) {
    const std::string name = bus->name;  // the key must outlive the erase
    buses_.erase(name);
  }
}

}  // namespace velmarin_can_bridge::vcan_hub
