// The program download client interface: downloads one firmware image into
// one CANopen node by the CiA 302-3 program download procedure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmarin_can_bridge
{

/// One download: where the bus is, who masters it, what the target expects.
struct Cia3023OtaRequest
{
  std::string can_interface;     ///< CAN interface name (the bridge's can_device)
  std::string master_eds_path;   ///< EDS file of the private master
  uint8_t target_node_id = 0;    ///< node to update
  uint8_t master_node_id = 0;    ///< node id of the private master
  uint32_t configuration_date = 0;  ///< expected 0x1F26 of the target
  uint32_t configuration_time = 0;  ///< expected 0x1F27 of the target
  uint32_t assignment = 0;          ///< NMT slave assignment (0x1F81) of the target
  std::chrono::milliseconds sdo_timeout_ms{6000};  ///< SDO time-out of the private master
  std::chrono::seconds timeout_s{120};             ///< limit of the whole download
  /// The image, owned by the caller and alive for the whole run.
  const std::vector<uint8_t> * image = nullptr;
  uint32_t image_id = 0;  ///< identification of the new software (0x1F55)
  /// Asked about every 100 ms while the download runs (any thread): true
  /// ends it at once, a failure "CiA 302-3 OTA cancelled". Empty: never.
  std::function<bool()> cancelled;
};

struct Cia3023OtaResult
{
  bool success = false;
  std::string message;
};

class ICia3023OtaClient
{
public:
  virtual ~ICia3023OtaClient() = default;

  /// Blocks until the download has ended and its resources are released.
  /// Every failure is a result; nothing derived from std::exception leaves.
  virtual Cia3023OtaResult run(const Cia3023OtaRequest & request) = 0;
};

}  // namespace velmarin_can_bridge
