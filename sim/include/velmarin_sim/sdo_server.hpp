// SDO server of a simulated slave (CiA 301, default server SDO 0x1200).
//
// Implements expedited and segmented upload and download on the COB-IDs 0x600+id
// (requests) and 0x580+id (responses): size indication, toggle bit, last-segment
// flag and the count of unused bytes in a segment. Block download is offered too
// (sub-blocks of up to `block_size` segments, sequence numbers with
// acknowledgement of the last good segment so the client repeats the rest, the
// unused-byte count of the end request, CRC-16 when both sides support it);
// block upload is not, and is answered with 0x05040001 like every unknown command.
// A transfer that stalls longer than the segment time-out is aborted with
// 0x05040000; a new initiate ends a transfer in progress silently, a client abort
// ends it without an answer. Requests whose DLC is not 8 are ignored, as real
// devices do.
//
// Objects can be forced to abort with a given code (a test knob). Every finished
// or aborted transfer is reported to an optional observer.
//
// Not thread-safe: the owning SlaveNode serialises all access.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "velmarin_sim/frame.hpp"
#include "velmarin_sim/object_dictionary.hpp"

namespace velmarin_can_bridge::sim
{

/// One SDO transfer as the server finished it.
struct SdoAccess
{
  enum class Kind : uint8_t { Upload, Download };
  Kind kind = Kind::Upload;
  uint16_t index = 0;
  uint8_t sub_index = 0;
  std::vector<uint8_t> data;  ///< value read or written; empty when aborted
  uint32_t abort_code = 0;    ///< 0: success
};

class SdoServer
{
public:
  using AccessObserver = std::function<void(const SdoAccess &)>;

  SdoServer(ObjectDictionary & od, uint8_t node_id);

  /// Handles one request frame; returns the response to send, if any.
  std::optional<Frame> handle_request(const Frame & request, TimePoint now);
  /// Aborts a segmented transfer that has been idle longer than the time-out.
  std::optional<Frame> check_timeout(TimePoint now);
  /// When check_timeout() next could abort; nothing while no transfer runs.
  std::optional<TimePoint> timeout_deadline() const
  {
    return transfer_ == Transfer::Idle ? std::nullopt :
           std::optional<TimePoint>(last_activity_ + segment_timeout_);
  }
  /// Whether the next request is taken as a segment of a block download
  /// (whatever its first byte says).
  bool receiving_block() const { return transfer_ == Transfer::BlockDownload; }
  /// Drops a transfer in progress without an answer (communication reset).
  void reset();

  void set_segment_timeout(std::chrono::milliseconds timeout) { segment_timeout_ = timeout; }
  /// Segments per sub-block of a block download (1..127); a change during a
  /// transfer takes effect with the next acknowledgement.
  void set_block_size(uint8_t size);
  /// Whether block downloads are served at all (else answered with 0x05040001).
  void set_block_supported(bool supported) { block_supported_ = supported; }
  /// Whether the server offers the CRC of block downloads.
  void set_block_crc_offered(bool offered) { block_crc_offered_ = offered; }
  /// Ignores, once, the `k`-th segment (counted from 1) that the next block
  /// download brings, as if it had been lost on the bus.
  void drop_block_segment_once(size_t k) { drop_segment_ = k; }
  /// Every access to (index, sub) — or to every sub-index of `index` when `sub` is
  /// empty — is answered with `code` until cleared.
  void force_abort(uint16_t index, std::optional<uint8_t> sub, uint32_t code);
  void clear_forced_aborts();
  void set_access_observer(AccessObserver observer) { observer_ = std::move(observer); }

  uint32_t response_cob_id() const { return cob::kSdoTx + node_id_; }
  uint32_t request_cob_id() const { return cob::kSdoRx + node_id_; }

private:
  enum class Transfer : uint8_t { Idle, Download, Upload, BlockDownload, BlockDownloadEnd };

  Frame initiate_download(const Frame & request, uint16_t index, uint8_t sub);
  Frame download_segment(const Frame & request);
  Frame initiate_upload(uint16_t index, uint8_t sub);
  Frame upload_segment(const Frame & request);
  Frame initiate_block_download(const Frame & request, uint16_t index, uint8_t sub);
  std::optional<Frame> block_segment(const Frame & request);
  Frame end_block_download(const Frame & request);

  Frame abort(uint16_t index, uint8_t sub, uint32_t code, SdoAccess::Kind kind);
  Frame answer(uint8_t command, uint16_t index, uint8_t sub, const uint8_t * data, size_t len);
  std::optional<uint32_t> forced_abort(uint16_t index, uint8_t sub) const;
  void report(SdoAccess::Kind kind, uint16_t index, uint8_t sub, std::vector<uint8_t> data,
    uint32_t code);

  ObjectDictionary & od_;
  uint8_t node_id_;
  std::chrono::milliseconds segment_timeout_{1000};
  std::map<uint32_t, uint32_t> forced_object_aborts_;
  std::map<uint16_t, uint32_t> forced_index_aborts_;
  AccessObserver observer_;

  Transfer transfer_ = Transfer::Idle;
  uint16_t index_ = 0;
  uint8_t sub_ = 0;
  bool toggle_ = false;
  std::optional<size_t> announced_size_;
  std::vector<uint8_t> buffer_;
  size_t offset_ = 0;
  TimePoint last_activity_{};
  uint8_t block_size_ = 127;
  uint8_t sub_block_size_ = 127;  // of the sub-block in progress
  uint8_t last_sequence_ = 0;  // last segment of the sub-block received in order
  bool block_crc_ = false;
  bool block_last_seen_ = false;
  bool block_supported_ = true;
  bool block_crc_offered_ = true;
  size_t drop_segment_ = 0;
  size_t segments_seen_ = 0;
};

}  // namespace velmarin_can_bridge::sim
