// The complex operation "firmware_update": finds a board's firmware package
// through its OTA settings, checks package and image, reserves the board's
// node and hands the image to the program download client.
//
// One update per board at a time: a request for a board whose update is
// running or waiting is refused when it is submitted. Once the program is
// asked to stop, no download begins and a running one is cancelled.
// execute() blocks its worker for the whole download.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmarin_can_bridge/config/config_loader.hpp"
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"
#include "velmarin_can_bridge/service/cia3023_ota_client.hpp"
#include "velmarin_can_bridge/service/complex_operation.hpp"

namespace velmarin_can_bridge
{

class FirmwareUpdateOp : public IComplexOperation
{
public:
  /// All three must outlive the operation.
  FirmwareUpdateOp(
    CanOpenNodeManager & manager, const ConfigLoader & config, ICia3023OtaClient & client);
  ~FirmwareUpdateOp() override = default;

  std::string name() override;
  ActionResult execute(OperationContext & context, const OperationRequest & request) override;
  int64_t timeout_ms() override;

  /// The board's "/__board__" key and the key of every operation of the
  /// board, so that board operations in flight end before the download and
  /// none starts during it.
  std::vector<std::string> resource_keys(const OperationRequest & request) const override;

  /// True for a named board: the update waits, holding no key, until the
  /// board's operations (and complex operations) have ended.
  bool takes_board_alone(const OperationRequest & request) const override;

  /// Refuses an update of a board that has one running or waiting, naming
  /// it; the ticket keeps the board's place until the update has returned.
  Admission admit(const OperationRequest & request) override;

  /// What releases the robot's stop that holds a board brought up again
  /// after its download, for the answer ("until the robot is recovered"
  /// without it). Called on the update's worker thread.
  void set_stop_release_text(std::function<std::string()> text)
  {
    stop_release_text = std::move(text);
  }

  /// Tests only: a shorter limit for the whole download than its 120 s.
  void set_download_limit(std::chrono::seconds limit) {download_limit = limit;}

  /// Tests only: called once the package and the image have been checked,
  /// before the node is reserved.
  void set_after_image_check(std::function<void()> hook) {after_image_check = std::move(hook);}

private:
  class Updates;


  /// The configuration the board's online node was matched to, else the
  /// first one of that name; null when there is none.
  const BoardConfig * board_config_of(const std::string & board) const;

  CanOpenNodeManager & manager;
  const ConfigLoader & config;
  ICia3023OtaClient & client;
  std::chrono::seconds download_limit{120};
  std::function<void()> after_image_check;
  std::function<std::string()> stop_release_text;
  /// The boards with an admitted update; shared with the tickets, which may
  /// outlive a replaced operation.
  std::shared_ptr<Updates> updates;
};

}  // namespace velmarin_can_bridge
