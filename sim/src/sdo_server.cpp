/*
 * Serves SDO requests for one node against an ObjectDictionary. handle_request decodes each 8-byte
 * request and dispatches on its command specifier to expedited or segmented download, expedited or
 * segmented upload, or block download, returning the response frame or nothing. A multi-frame
 * transfer keeps its state in members (transfer_, index_, sub_, toggle_, buffer_, offset_,
 * announced_size_) between calls, and each initiate first drops any transfer in progress.
 * check_timeout, called periodically, aborts a transfer idle past segment_timeout_. Forced aborts
 * are checked before an initiate touches the dictionary, and every completion or abort is passed
 * to the observer through report.
 */
#include "velmarin_sim/sdo_server.hpp"

#include <algorithm>

#include "velmarin_sim/sdo_abort.hpp"

namespace velmarin_can_bridge::sim
{

namespace
{

// Command specifiers (bits 7..5 of byte 0).
constexpr uint8_t kCcsDownloadSegment = 0;
constexpr uint8_t kCcsInitiateDownload = 1;
constexpr uint8_t kCcsInitiateUpload = 2;
constexpr uint8_t kCcsUploadSegment = 3;
constexpr uint8_t kCcsAbort = 4;
constexpr uint8_t kCcsBlockDownload = 6;

// Server command bytes already hold the specifier in bits 7..5, so flag bits are OR-ed straight
// in; 0x60 is 3 << 5.
constexpr uint8_t kScsUploadSegment = 0x00;
constexpr uint8_t kScsDownloadSegment = 0x20;
constexpr uint8_t kScsInitiateUpload = 0x40;
constexpr uint8_t kScsInitiateDownload = 0x60;
constexpr uint8_t kAbortCommand = 0x80;
constexpr uint8_t kScsBlockDownload = 0xA0;
// Low bits of a block-download byte 0: bit 0 tells an end (1) from an initiate (0), value 2 is an
// acknowledgement, and bit 2 offers CRC. kBlockLastSegment marks a block segment whose low 7 bits
// are its sequence number.
constexpr uint8_t kBlockInitiate = 0x00;
constexpr uint8_t kBlockEnd = 0x01;
constexpr uint8_t kBlockAck = 0x02;
constexpr uint8_t kBlockCrcSupported = 0x04;
constexpr uint8_t kBlockLastSegment = 0x80;

// Data bytes in one segment frame, which is the 8-byte frame minus the command byte.
constexpr size_t kSegmentBytes = 7;

/// CRC-16-CCITT of block transfers (polynomial 0x1021, initial value 0).
uint16_t block_crc(const std::vector<uint8_t> & data)
{
  uint16_t crc = 0;
  for (uint8_t byte : data) {
    // Each byte enters the high byte of the register, and eight shift steps then process it most
    // significant bit first; an empty buffer yields 0.
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

}  // namespace

SdoServer::SdoServer(ObjectDictionary & od, uint8_t node_id)
: od_(od), node_id_(node_id)
{
}

std::optional<Frame> SdoServer::handle_request(const Frame & request, TimePoint now)
{
  // Remote frames and frames of any length other than 8 get no answer and do not refresh the
  // timeout.
  if (request.rtr || request.len != 8) {
    return std::nullopt;
  }
  const uint8_t ccs = request.data[0] >> 5;
  // The multiplexer is little-endian; bytes 0x00 0x60 give index 0x6000.
  const auto index = static_cast<uint16_t>(request.data[1] | (request.data[2] << 8));
  const uint8_t sub = request.data[3];
  // Every accepted frame restarts the idle time that check_timeout measures, even one that ends in
  // an abort.
  last_activity_ = now;
  // In a block download, byte 0 of a segment holds a sequence number rather than a command
  // specifier, so these frames bypass the switch.
  if (transfer_ == Transfer::BlockDownload) {
    // Inside a sub-block every frame is a segment; only 0x80 (sequence 0) is an abort.
    if (request.data[0] == kAbortCommand) {
      transfer_ = Transfer::Idle;
      return std::nullopt;
    }
    return block_segment(request);
  }
  switch (ccs) {
    case kCcsInitiateDownload:
      return initiate_download(request, index, sub);
    case kCcsDownloadSegment:
      return download_segment(request);
    case kCcsInitiateUpload:
      return initiate_upload(index, sub);
    case kCcsUploadSegment:
      return upload_segment(request);
    case kCcsAbort:
      transfer_ = Transfer::Idle;
      return std::nullopt;
    case kCcsBlockDownload:
      // Bit 0 tells a block end request (1) from a block initiate (0).
      if ((request.data[0] & 0x01) == kBlockEnd) {
        return end_block_download(request);
      }
      return initiate_block_download(request, index, sub);
    default:  // block upload/download and reserved specifiers
      transfer_ = Transfer::Idle;
      return abort(index, sub, sdo_abort::kUnknownCommand, SdoAccess::Kind::Download);
  }
}

std::optional<Frame> SdoServer::check_timeout(TimePoint now)
{
  // Only a transfer in progress can time out. The abort names the object saved by its initiate.
  if (transfer_ == Transfer::Idle || now - last_activity_ < segment_timeout_) {
    return std::nullopt;
  }
  // Only a segmented upload is reported as an upload; segmented and block downloads are reported
  // as downloads.
  const auto kind = transfer_ == Transfer::Upload ? SdoAccess::Kind::Upload :
    SdoAccess::Kind::Download;
  transfer_ = Transfer::Idle;
  return abort(index_, sub_, sdo_abort::kTimeout, kind);
}

void SdoServer::reset()
{
  // Drops any transfer without sending an abort.
  transfer_ = Transfer::Idle;
  buffer_.clear();
}

void SdoServer::set_block_size(uint8_t size)
{
  // Block size is the number of segments per sub-block. It is clamped to 1..127 because the
  // sequence number has 7 bits and 0 is rejected by block_segment; 0 becomes 1 and 200 becomes
  // 127.
  block_size_ = std::clamp<uint8_t>(size, 1, 127);
}

// With a sub-index the code applies to that one entry; without one it applies to every sub-index
// of the index.
void SdoServer::force_abort(uint16_t index, std::optional<uint8_t> sub, uint32_t code)
{
  if (sub) {
    forced_object_aborts_[ObjectDictionary::key(index, *sub)] = code;
  } else {
    forced_index_aborts_[index] = code;
  }
}

void SdoServer::clear_forced_aborts()
{
  forced_object_aborts_.clear();
  forced_index_aborts_.clear();
}

// An entry-specific code takes precedence over an index-wide one.
std::optional<uint32_t> SdoServer::forced_abort(uint16_t index, uint8_t sub) const
{
  auto it = forced_object_aborts_.find(ObjectDictionary::key(index, sub));
  if (it != forced_object_aborts_.end()) {
    return it->second;
  }
  auto idx = forced_index_aborts_.find(index);
  if (idx != forced_index_aborts_.end()) {
    return idx->second;
  }
  return std::nullopt;
}

Frame SdoServer::initiate_download(const Frame & request, uint16_t index, uint8_t sub)
{
  // A new initiate cancels any open transfer silently.
  transfer_ = Transfer::Idle;
  if (auto code = forced_abort(index, sub)) {
    return abort(index, sub, *code, SdoAccess::Kind::Download);
  }
  const uint8_t b0 = request.data[0];
  // Bit 1 marks an expedited transfer and bit 0 marks an indicated size.
  const bool expedited = (b0 & 0x02) != 0;
  const bool size_indicated = (b0 & 0x01) != 0;
  if (expedited) {
    size_t size = 4;
    if (size_indicated) {
      // Bits 3..2 count unused data bytes, so n = 1 leaves 3 bytes.
      size = 4 - ((b0 >> 2) & 0x03);
    } else if (const auto * entry = od_.find(index, sub)) {
      const size_t fixed = fixed_size(entry->spec.type);
      size = fixed != 0 && fixed < 4 ? fixed : 4;
    }
    // Expedited data sits in bytes 4..4+size.
    std::vector<uint8_t> data(request.data.begin() + 4, request.data.begin() + 4 + size);
    const uint32_t code = od_.write(index, sub, data, Origin::Sdo);
    if (code != sdo_abort::kNone) {
      return abort(index, sub, code, SdoAccess::Kind::Download);
    }
    report(SdoAccess::Kind::Download, index, sub, std::move(data), 0);
    return answer(kScsInitiateDownload, index, sub, nullptr, 0);
  }
  // In a segmented download the size in bytes 4..7 is optional. check_write validates the object
  // and any announced size before any segment is accepted.
  std::optional<size_t> size;
  if (size_indicated) {
    size = static_cast<size_t>(from_le_bytes(request.data.data() + 4, 4));
  }
  const uint32_t code = od_.check_write(index, sub, Origin::Sdo, size);
  if (code != sdo_abort::kNone) {
    return abort(index, sub, code, SdoAccess::Kind::Download);
  }
  // Saves the state download_segment relies on; the first segment must carry toggle 0.
  transfer_ = Transfer::Download;
  index_ = index;
  sub_ = sub;
  toggle_ = false;
  announced_size_ = size;
  buffer_.clear();
  return answer(kScsInitiateDownload, index, sub, nullptr, 0);
}

Frame SdoServer::download_segment(const Frame & request)
{
  // A segment with no segmented download open aborts, naming the index_ and sub_ left from the
  // last transfer.
  if (transfer_ != Transfer::Download) {
    transfer_ = Transfer::Idle;
    return abort(index_, sub_, sdo_abort::kUnknownCommand, SdoAccess::Kind::Download);
  }
  const uint8_t b0 = request.data[0];
  const bool toggle = (b0 & 0x10) != 0;
  if (toggle != toggle_) {
    transfer_ = Transfer::Idle;
    return abort(index_, sub_, sdo_abort::kToggleNotAlternated, SdoAccess::Kind::Download);
  }
  // Bits 3..1 count unused bytes at the end of the segment, so n = 2 leaves 5 data bytes.
  const size_t count = kSegmentBytes - ((b0 >> 1) & 0x07);
  const bool last = (b0 & 0x01) != 0;
  buffer_.insert(buffer_.end(), request.data.begin() + 1, request.data.begin() + 1 + count);
  // The running length is checked after each segment, so an overlong value aborts as soon as it
  // passes the entry's limit or the announced size. Other codes from this check are left to the
  // final write.
  const uint32_t too_long = od_.check_write(index_, sub_, Origin::Sdo, buffer_.size());
  if (too_long == sdo_abort::kLengthTooHigh ||
    (announced_size_ && buffer_.size() > *announced_size_))
  {
    transfer_ = Transfer::Idle;
    return abort(index_, sub_, sdo_abort::kLengthTooHigh, SdoAccess::Kind::Download);
  }
  // The response echoes the toggle of the received segment, and the toggle is flipped afterwards
  // for the next one.
  const uint8_t response = kScsDownloadSegment | (toggle_ ? 0x10 : 0x00);
  toggle_ = !toggle_;
  if (!last) {
    return answer(response, 0, 0, nullptr, 0);
  }
  // The transfer ends before the size check and the write, so any failure leaves the server idle.
  transfer_ = Transfer::Idle;
  // The announced size must match exactly; announcing 10 bytes and sending 9 aborts with
  // kLengthMismatch.
  if (announced_size_ && buffer_.size() != *announced_size_) {
    return abort(index_, sub_, sdo_abort::kLengthMismatch, SdoAccess::Kind::Download);
  }
  const uint32_t code = od_.write(index_, sub_, buffer_, Origin::Sdo);
  if (code != sdo_abort::kNone) {
    return abort(index_, sub_, code, SdoAccess::Kind::Download);
  }
  report(SdoAccess::Kind::Download, index_, sub_, buffer_, 0);
  return answer(response, 0, 0, nullptr, 0);
}

Frame SdoServer::initiate_upload(uint16_t index, uint8_t sub)
{
  transfer_ = Transfer::Idle;
  if (auto code = forced_abort(index, sub)) {
    return abort(index, sub, *code, SdoAccess::Kind::Upload);
  }
  std::vector<uint8_t> value;
  const uint32_t code = od_.read(index, sub, Origin::Sdo, value);
  if (code != sdo_abort::kNone) {
    return abort(index, sub, code, SdoAccess::Kind::Upload);
  }
  // A value of 1..4 bytes is answered expedited with size indicated: a 2-byte value has 2 unused
  // bytes, giving byte 0 = 0x40 | 0x08 | 0x03 = 0x4B.
  if (!value.empty() && value.size() <= 4) {
    const auto unused = static_cast<uint8_t>(4 - value.size());
    report(SdoAccess::Kind::Upload, index, sub, value, 0);
    return answer(kScsInitiateUpload | (unused << 2) | 0x03, index, sub, value.data(),
      value.size());
  }
  // Segmented, also for an empty value: its single segment carries no data.
  const auto size = to_le_bytes(value.size(), 4);
  transfer_ = Transfer::Upload;
  index_ = index;
  sub_ = sub;
  toggle_ = false;
  buffer_ = std::move(value);
  offset_ = 0;
  // Flag 0x01 marks an indicated size: the total length, 4 bytes little-endian, sits in the data
  // bytes.
  return answer(kScsInitiateUpload | 0x01, index, sub, size.data(), size.size());
}

Frame SdoServer::upload_segment(const Frame & request)
{
  if (transfer_ != Transfer::Upload) {
    transfer_ = Transfer::Idle;
    return abort(index_, sub_, sdo_abort::kUnknownCommand, SdoAccess::Kind::Upload);
  }
  const bool toggle = (request.data[0] & 0x10) != 0;
  if (toggle != toggle_) {
    transfer_ = Transfer::Idle;
    return abort(index_, sub_, sdo_abort::kToggleNotAlternated, SdoAccess::Kind::Upload);
  }
  // Each segment sends up to 7 bytes, so a 10-byte value goes out as 7 and then 3. An empty buffer
  // gives count 0, and its only segment is the last.
  const size_t count = std::min(kSegmentBytes, buffer_.size() - offset_);
  const bool last = offset_ + count == buffer_.size();
  Frame frame;
  frame.id = response_cob_id();
  frame.len = 8;
  // For the 3-byte final segment with toggle 1: 0x10 | (4 << 1) | 0x01 = 0x19.
  frame.data[0] = static_cast<uint8_t>(kScsUploadSegment | (toggle_ ? 0x10 : 0x00) |
    ((kSegmentBytes - count) << 1) | (last ? 0x01 : 0x00));
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), count,
    frame.data.begin() + 1);
  offset_ += count;
  toggle_ = !toggle_;
  if (last) {
    transfer_ = Transfer::Idle;
    // The completed upload is reported once, after its last segment.
    report(SdoAccess::Kind::Upload, index_, sub_, buffer_, 0);
  }
  return frame;
}

Frame SdoServer::initiate_block_download(const Frame & request, uint16_t index, uint8_t sub)
{
  transfer_ = Transfer::Idle;
  // With block transfer switched off, an initiate is answered as an unknown command.
  if (!block_supported_) {
    return abort(index, sub, sdo_abort::kUnknownCommand, SdoAccess::Kind::Download);
  }
  if (auto code = forced_abort(index, sub)) {
    return abort(index, sub, *code, SdoAccess::Kind::Download);
  }
  const uint8_t b0 = request.data[0];
  std::optional<size_t> size;
  // In a block initiate, bit 1 marks an indicated size, unlike bit 0 in a segmented initiate.
  if (b0 & 0x02) {
    size = static_cast<size_t>(from_le_bytes(request.data.data() + 4, 4));
  }
  const uint32_t code = od_.check_write(index, sub, Origin::Sdo, size);
  if (code != sdo_abort::kNone) {
    return abort(index, sub, code, SdoAccess::Kind::Download);
  }
  transfer_ = Transfer::BlockDownload;
  index_ = index;
  sub_ = sub;
  announced_size_ = size;
  // CRC is used only when the server offers it and the client's bit 2 asks for it.
  block_crc_ = block_crc_offered_ && (b0 & kBlockCrcSupported) != 0;
  block_last_seen_ = false;
  last_sequence_ = 0;
  segments_seen_ = 0;
  buffer_.clear();
  // The initiate answer carries the block size as its single data byte and advertises CRC support
  // when it is offered.
  const uint8_t block = block_size_;
  sub_block_size_ = block_size_;
  return answer(kScsBlockDownload | (block_crc_offered_ ? kBlockCrcSupported : 0) | kBlockInitiate,
           index, sub, &block, 1);
}

std::optional<Frame> SdoServer::block_segment(const Frame & request)
{
  // segments_seen_ counts only while drop_segment_ is nonzero. Reaching it swallows that one
  // segment without an answer and disarms the drop, so with drop_segment_ 3 the third counted
  // segment is lost.
  if (drop_segment_ != 0 && ++segments_seen_ == drop_segment_) {
    drop_segment_ = 0;
    return std::nullopt;
  }
  const uint8_t sequence = request.data[0] & 0x7F;
  const bool last = (request.data[0] & kBlockLastSegment) != 0;
  // Valid sequence numbers run from 1 to the current sub-block size.
  if (sequence == 0 || sequence > sub_block_size_) {
    transfer_ = Transfer::Idle;
    return abort(index_, sub_, sdo_abort::kInvalidSequence, SdoAccess::Kind::Download);
  }
  // Only the next expected sequence before the last segment is appended, so a repeated or skipped
  // segment adds no data.
  const bool in_order = sequence == last_sequence_ + 1 && !block_last_seen_;
  if (in_order) {
    last_sequence_ = sequence;
    // All 7 bytes are appended, including any padding of the last segment, which
    // end_block_download trims.
    buffer_.insert(buffer_.end(), request.data.begin() + 1, request.data.end());
    block_last_seen_ = last;
    // The length is checked minus 7 to tolerate the padding of a final segment. For a 10-byte
    // limit and 14 buffered bytes, 7 is checked and passes.
    const uint32_t too_long = od_.check_write(index_, sub_, Origin::Sdo,
        buffer_.size() > kSegmentBytes ? buffer_.size() - kSegmentBytes : 0);
    if (too_long == sdo_abort::kLengthTooHigh) {
      transfer_ = Transfer::Idle;
      return abort(index_, sub_, sdo_abort::kLengthTooHigh, SdoAccess::Kind::Download);
    }
  }
  // The sub-block ends with its last numbered segment or with the last segment of
  // the transfer; a segment out of order is dropped and the client repeats from
  // the acknowledged one.
  if (sequence != sub_block_size_ && !(last && in_order)) {
    return std::nullopt;
  }
  Frame ack;
  ack.id = response_cob_id();
  ack.len = 8;
  ack.data[0] = kScsBlockDownload | kBlockAck;
  // Byte 1 acknowledges the last in-order sequence, from which the client continues; byte 2 sets
  // the next sub-block's size.
  ack.data[1] = last_sequence_;
  ack.data[2] = block_size_;
  sub_block_size_ = block_size_;
  last_sequence_ = 0;
  // Once the last segment is acknowledged, frames go back through the switch, where only the end
  // request completes the transfer.
  if (block_last_seen_) {
    transfer_ = Transfer::BlockDownloadEnd;
  }
  return ack;
}

Frame SdoServer::end_block_download(const Frame & request)
{
  // An end request is accepted only after the last segment has been acknowledged.
  if (transfer_ != Transfer::BlockDownloadEnd) {
    transfer_ = Transfer::Idle;
    return abort(index_, sub_, sdo_abort::kUnknownCommand, SdoAccess::Kind::Download);
  }
  transfer_ = Transfer::Idle;
  // Bits 4..2 count padding bytes in the last segment: a 10-byte value sent in two segments
  // buffers 14 bytes, and unused = 4 trims it to 10.
  const size_t unused = (request.data[0] >> 2) & 0x07;
  buffer_.resize(buffer_.size() >= unused ? buffer_.size() - unused : 0);
  if (announced_size_ && buffer_.size() != *announced_size_) {
    return abort(index_, sub_, sdo_abort::kLengthMismatch, SdoAccess::Kind::Download);
  }
  // The CRC is taken little-endian from bytes 1..2 and compared over the trimmed data.
  const auto crc = static_cast<uint16_t>(request.data[1] | (request.data[2] << 8));
  if (block_crc_ && crc != block_crc(buffer_)) {
    return abort(index_, sub_, sdo_abort::kCrcError, SdoAccess::Kind::Download);
  }
  const uint32_t code = od_.write(index_, sub_, buffer_, Origin::Sdo);
  if (code != sdo_abort::kNone) {
    return abort(index_, sub_, code, SdoAccess::Kind::Download);
  }
  report(SdoAccess::Kind::Download, index_, sub_, buffer_, 0);
  Frame frame;
  frame.id = response_cob_id();
  frame.len = 8;
  // The end confirmation carries only its command byte.
  frame.data[0] = kScsBlockDownload | kBlockEnd;
  return frame;
}

Frame SdoServer::abort(uint16_t index, uint8_t sub, uint32_t code, SdoAccess::Kind kind)
{
  // Aborts are reported with no data and their code.
  report(kind, index, sub, {}, code);
  const auto bytes = to_le_bytes(code, 4);
  // The abort code is sent little-endian in bytes 4..7.
  return answer(kAbortCommand, index, sub, bytes.data(), bytes.size());
}

Frame SdoServer::answer(uint8_t command, uint16_t index, uint8_t sub, const uint8_t * data,
  size_t len)
{
  Frame frame;
  frame.id = response_cob_id();
  frame.len = 8;
  frame.data[0] = command;
  // Download-segment responses carry no multiplexer, while all other answers repeat index and
  // sub-index in bytes 1..3.
  if ((command & 0xE0) != kScsDownloadSegment) {
    frame.data[1] = static_cast<uint8_t>(index);
    frame.data[2] = static_cast<uint8_t>(index >> 8);
    frame.data[3] = sub;
  }
  // At most 4 bytes are copied into bytes 4..7; a null pointer with length 0 copies nothing.
  std::copy_n(data, std::min<size_t>(len, 4), frame.data.begin() + 4);
  return frame;
}

void SdoServer::report(SdoAccess::Kind kind, uint16_t index, uint8_t sub,
  std::vector<uint8_t> data, uint32_t code)
{
  // Without an observer, reports are dropped.
  if (observer_) {
    observer_(SdoAccess{kind, index, sub, std::move(data), code});
  }
}

}  // namespace velmarin_can_bridge::sim
