// The library's asynchronous master, with the abort of a node's SDO requests
// (a protected member of the library's master) open to its owner.
#pragma once

#include <cstdint>

#include <lely/coapp/master.hpp>

namespace velmarin_can_bridge
{

class SdoCancellingMaster : public lely::canopen::AsyncMaster
{
public:
  using lely::canopen::AsyncMaster::AsyncMaster;

  /// Aborts the node's running SDO request (the abort goes out on the bus)
  /// and fails its queued ones. `node` is 1..127.
  void cancel_sdo(uint8_t node) {CancelSdo(node);}
};

}  // namespace velmarin_can_bridge
