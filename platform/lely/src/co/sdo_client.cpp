/*
 * Runs SDO transfers to one node as a client, one at a time from a FIFO queue. upload and download
 * build a request, submit queues it, and start_next sends the initiate frame. on_frame dispatches
 * each reply by state_ to a handler that either sends the next frame or ends the transfer through
 * finish or abort. Time comes in only through the now arguments: each frame sent re-arms
 * deadline_, and on_timeout aborts once that has passed. finish invokes the completion callback
 * and then starts the next queued request.
 */
#include <lely/co/sdo_client.hpp>
#include <lely/coapp/sdo_error.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

namespace lely {
namespace co {

using canopen::SdoErrc;

namespace {

constexpr uint8_t CCS_DOWNLOAD_SEGMENT = 0x00;
constexpr uint8_t CCS_DOWNLOAD_INITIATE = 0x20;
constexpr uint8_t CCS_UPLOAD_INITIATE = 0x40;
constexpr uint8_t CCS_UPLOAD_SEGMENT = 0x60;
constexpr uint8_t CS_ABORT = 0x80;

constexpr uint8_t SCS_UPLOAD_SEGMENT = 0x00;
constexpr uint8_t SCS_DOWNLOAD_SEGMENT = 0x20;
constexpr uint8_t SCS_UPLOAD_INITIATE = 0x40;
constexpr uint8_t SCS_DOWNLOAD_INITIATE = 0x60;

constexpr uint8_t TOGGLE_BIT = 0x10;

// Block transfer: client command specifier 6 (download) and 5 (upload), server
// 5 and 6; CRC support in bit 2, size indication in bit 1.
constexpr uint8_t CCS_BLOCK_DOWNLOAD = 0xC0;
constexpr uint8_t CCS_BLOCK_UPLOAD = 0xA0;
constexpr uint8_t BLOCK_CRC = 0x04;
constexpr uint8_t BLOCK_SIZE_INDICATED = 0x02;
constexpr uint8_t BLOCK_END = 0x01;
constexpr uint8_t BLOCK_ACK = 0x02;
constexpr uint8_t BLOCK_UPLOAD_START = 0x03;
constexpr uint8_t LAST_SEGMENT = 0x80;
constexpr uint8_t MAX_BLOCK_SIZE = 127;

// Reads four bytes little-endian, the layout used for sizes and abort codes.
uint32_t load_le32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void store_le32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

SdoClient::SdoClient(uint8_t node_id, Send send)
    : node_id_(node_id), send_(std::move(send)) {}

void SdoClient::upload(uint16_t idx, uint8_t subidx, Time timeout,
                       Completion done, Time now, bool block) {
  Request req;
  req.upload = true;
  req.block = block;
  req.idx = idx;
  req.subidx = subidx;
  req.timeout = timeout;
  req.done = std::move(done);
  submit(std::move(req), now);
}

void SdoClient::download(uint16_t idx, uint8_t subidx,
                         std::vector<uint8_t> data, Time timeout,
                         Completion done, Time now, bool block) {
  Request req;
  req.upload = false;
  req.block = block;
  req.idx = idx;
  req.subidx = subidx;
  req.data = std::move(data);
  req.timeout = timeout;
  req.done = std::move(done);
  submit(std::move(req), now);
}

void SdoClient::submit(Request req, Time now) {
  last_now_ = now;
  // A time-out below 1 ms is raised to 1 ms, and Time::max() disables the deadline (see arm).
  req.timeout = std::max<Time>(req.timeout, std::chrono::milliseconds(1));
  queue_.push_back(std::move(req));
  // A busy client only queues, and the request starts when the current one finishes.
  if (state_ == State::IDLE) start_next(now);
}

void SdoClient::start_next(Time now) {
  if (queue_.empty()) return;
  current_ = std::move(queue_.front());
  queue_.pop_front();
  // All per-transfer state is reset here, so none carries over from the previous request.
  toggle_ = false;
  offset_ = 0;
  size_.reset();
  received_.clear();
  crc_ = false;
  block_size_ = 0;
  block_start_ = 0;
  block_sent_ = 0;
  expected_seq_ = 1;
  last_received_ = false;
  if (current_.block)
    state_ = current_.upload ? State::BLOCK_UPLOAD_INITIATE
                             : State::BLOCK_DOWNLOAD_INITIATE;
  else
    state_ = current_.upload ? State::UPLOAD_INITIATE : State::DOWNLOAD_INITIATE;
  send_initiate(now);
}

can_msg SdoClient::frame(const uint8_t* data) const noexcept {
  can_msg msg = CAN_MSG_INIT;
  // Requests go out on 0x600 plus the node id and are always eight bytes long.
  msg.id = 0x600u + node_id_;
  msg.len = 8;
  std::memcpy(msg.data, data, 8);
  return msg;
}

void SdoClient::arm(Time now) {
  if (current_.timeout == Time::max())
    deadline_.reset();
  else
    deadline_ = now + current_.timeout;
}

void SdoClient::send(const uint8_t (&data)[8], Time now) {
  arm(now);
  // Every frame sent through here restarts the time-out. The final block-upload confirmation and
  // aborts go straight to send_ instead.
  send_(frame(data));
}

void SdoClient::put_multiplexer(uint8_t* d) const noexcept {
  // The index goes little-endian in bytes 1 and 2 and the sub-index in byte 3, the same layout
  // matches_multiplexer compares.
  d[1] = static_cast<uint8_t>(current_.idx);
  d[2] = static_cast<uint8_t>(current_.idx >> 8);
  d[3] = current_.subidx;
}

void SdoClient::send_initiate(Time now) {
  uint8_t d[8] = {0};
  put_multiplexer(d);
  if (current_.block && current_.upload) {
    d[0] = CCS_BLOCK_UPLOAD | BLOCK_CRC;
    d[4] = MAX_BLOCK_SIZE;
    d[5] = 0;  // no protocol switch threshold
  } else if (current_.block) {
    d[0] = CCS_BLOCK_DOWNLOAD | BLOCK_CRC | BLOCK_SIZE_INDICATED;
    store_le32(d + 4, static_cast<uint32_t>(current_.data.size()));
  } else if (current_.upload) {
    d[0] = CCS_UPLOAD_INITIATE;
  } else if (!current_.data.empty() && current_.data.size() <= 4) {
    // Expedited, size indicated: n = number of unused bytes in 4..7.
    const auto n = static_cast<uint8_t>(4 - current_.data.size());
    // Example: 3 bytes give n = 1 and d[0] = 0x20 | 0x04 | 0x02 | 0x01 = 0x27. Empty data falls to
    // the segmented branch with size 0.
    d[0] = static_cast<uint8_t>(CCS_DOWNLOAD_INITIATE | n << 2 | 0x02 | 0x01);
    std::copy(current_.data.begin(), current_.data.end(), d + 4);
  } else {
    // Segmented, size indicated.
    d[0] = CCS_DOWNLOAD_INITIATE | 0x01;
    store_le32(d + 4, static_cast<uint32_t>(current_.data.size()));
  }
  send(d, now);
}

void SdoClient::send_upload_segment_request(Time now) {
  uint8_t d[8] = {0};
  // The toggle bit alternates per segment, starting from 0 after the initiate exchange.
  d[0] = static_cast<uint8_t>(CCS_UPLOAD_SEGMENT | (toggle_ ? TOGGLE_BIT : 0));
  send(d, now);
}

void SdoClient::send_download_segment(Time now) {
  uint8_t d[8] = {0};
  const std::size_t remaining = current_.data.size() - offset_;
  const std::size_t k = std::min<std::size_t>(7, remaining);
  const bool last = k == remaining;
  d[0] = static_cast<uint8_t>(CCS_DOWNLOAD_SEGMENT | (toggle_ ? TOGGLE_BIT : 0) |
                              (7 - k) << 1 | (last ? 0x01 : 0x00));
  std::copy_n(current_.data.begin() + static_cast<std::ptrdiff_t>(offset_), k,
              d + 1);
  // on_download_segment detects completion from offset_ reaching the end of the data.
  offset_ += k;
  send(d, now);
}

bool SdoClient::matches_multiplexer(const can_msg& msg) const noexcept {
  const uint16_t idx =
      static_cast<uint16_t>(msg.data[1] | static_cast<uint16_t>(msg.data[2]) << 8);
  return idx == current_.idx && msg.data[3] == current_.subidx;
}

void SdoClient::on_frame(const can_msg& msg, Time now) {
  last_now_ = now;
  // Frames outside a transfer, empty frames and remote requests are ignored without aborting.
  if (state_ == State::IDLE || msg.len < 1 || (msg.flags & CAN_FLAG_RTR))
    return;
  // Short frames are read as if zero-filled.
  uint8_t d[8] = {0};
  std::memcpy(d, msg.data, std::min<std::size_t>(msg.len, 8));
  // A server abort ends the request with the server's code and sends nothing back.
  if (d[0] == CS_ABORT) {
    deadline_.reset();
    finish(std::error_code(static_cast<int>(load_le32(d + 4)),
                           canopen::SdoCategory()));
    return;
  }
  switch (state_) {
    case State::UPLOAD_INITIATE: on_upload_initiate(d, now); break;
    case State::UPLOAD_SEGMENT: on_upload_segment(d, now); break;
    case State::DOWNLOAD_INITIATE: on_download_initiate(d, now); break;
    case State::DOWNLOAD_SEGMENT: on_download_segment(d, now); break;
    case State::BLOCK_DOWNLOAD_INITIATE: on_block_download_initiate(d, now); break;
    case State::BLOCK_DOWNLOAD_SUB: on_block_download_ack(d, now); break;
    case State::BLOCK_DOWNLOAD_END: on_block_download_end(d); break;
    case State::BLOCK_UPLOAD_INITIATE: on_block_upload_initiate(d, now); break;
    case State::BLOCK_UPLOAD_SUB: on_block_upload_segment(d, now); break;
    case State::BLOCK_UPLOAD_END: on_block_upload_end(d); break;
    case State::IDLE: break;
  }
}

void SdoClient::on_upload_initiate(const uint8_t* d, Time now) {
  if (!accept_command(d[0], 0xE0, SCS_UPLOAD_INITIATE)) return;
  can_msg msg = CAN_MSG_INIT;
  std::memcpy(msg.data, d, 8);
  // A reply for a different index or sub-index aborts with the general error code.
  if (!matches_multiplexer(msg)) {
    abort(static_cast<uint32_t>(SdoErrc::ERROR));
    return;
  }
  const bool expedited = d[0] & 0x02;
  const bool size_indicated = d[0] & 0x01;
  if (expedited) {
    // Bits 2 and 3 give the unused bytes: d[0] = 0x4B gives n = 4 - 2 = 2 data bytes, and without
    // size indication all four are taken.
    const std::size_t n = size_indicated ? 4 - ((d[0] >> 2) & 0x03) : 4;
    received_.assign(d + 4, d + 4 + n);
    finish({});
    return;
  }
  // Without size indication size_ stays empty and the length checks on segments are skipped.
  if (size_indicated) size_ = load_le32(d + 4);
  state_ = State::UPLOAD_SEGMENT;
  toggle_ = false;
  send_upload_segment_request(now);
}

void SdoClient::on_upload_segment(const uint8_t* d, Time now) {
  if (!accept_command(d[0], 0xE0, SCS_UPLOAD_SEGMENT)) return;
  // A segment with the wrong toggle bit is not the one asked for: it is
  // ignored, and the transfer waits for that one until its time-out.
  if (static_cast<bool>(d[0] & TOGGLE_BIT) != toggle_) return;
  // Bits 1 to 3 give the unused bytes, so k is 0 to 7 data bytes starting at d + 1.
  const std::size_t k = 7 - ((d[0] >> 1) & 0x07);
  const bool last = d[0] & 0x01;
  received_.insert(received_.end(), d + 1, d + 1 + k);
  // Growing past the indicated size aborts at once, before the last segment arrives.
  if (size_ && received_.size() > *size_) {
    abort(static_cast<uint32_t>(SdoErrc::TYPE_LEN_HI));
    return;
  }
  toggle_ = !toggle_;
  if (!last) {
    send_upload_segment_request(now);
    return;
  }
  deadline_.reset();
  if (size_ && received_.size() < *size_) {
    abort(static_cast<uint32_t>(SdoErrc::TYPE_LEN_LO));
    return;
  }
  finish({});
}

void SdoClient::on_download_initiate(const uint8_t* d, Time now) {
  if (!accept_command(d[0], 0xE0, SCS_DOWNLOAD_INITIATE)) return;
  can_msg msg = CAN_MSG_INIT;
  std::memcpy(msg.data, d, 8);
  if (!matches_multiplexer(msg)) {
    abort(static_cast<uint32_t>(SdoErrc::ERROR));
    return;
  }
  // Same test as in send_initiate: an expedited request is complete with this reply.
  if (!current_.data.empty() && current_.data.size() <= 4) {
    deadline_.reset();
    finish({});
    return;
  }
  state_ = State::DOWNLOAD_SEGMENT;
  toggle_ = false;
  send_download_segment(now);
}

void SdoClient::on_download_segment(const uint8_t* d, Time now) {
  if (!accept_command(d[0], 0xE0, SCS_DOWNLOAD_SEGMENT)) return;
  // Unlike upload, a wrong toggle in a download reply aborts with TOGGLE.
  if (!accept_toggle(d[0])) return;
  toggle_ = !toggle_;
  // The reply to the last segment arrives when offset_ already covers all data.
  if (offset_ >= current_.data.size()) {
    deadline_.reset();
    finish({});
    return;
  }
  send_download_segment(now);
}

uint16_t SdoClient::crc16(const uint8_t* data, std::size_t n,
                          uint16_t crc) noexcept {
  // Bitwise CRC-16 with polynomial 0x1021, most significant bit first. crc carries the running
  // value, so data can be fed in pieces.
  for (std::size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(data[i]) << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::size_t SdoClient::segment_count() const noexcept {
  // At least one segment, which may carry no data.
  return std::max<std::size_t>(1, (current_.data.size() + 6) / 7);
}

void SdoClient::on_block_download_initiate(const uint8_t* d, Time now) {
  if (!accept_command(d[0], 0xE3, 0xA0)) return;
  can_msg msg = CAN_MSG_INIT;
  std::memcpy(msg.data, d, 8);
  if (!matches_multiplexer(msg)) {
    abort(static_cast<uint32_t>(SdoErrc::ERROR));
    return;
  }
  if (d[4] < 1 || d[4] > MAX_BLOCK_SIZE) {
    abort(static_cast<uint32_t>(SdoErrc::BLK_SIZE));
    return;
  }
  // The CRC is sent at the end only if the server also asked for it.
  crc_ = d[0] & BLOCK_CRC;
  block_size_ = d[4];
  block_start_ = 0;
  state_ = State::BLOCK_DOWNLOAD_SUB;
  send_sub_block(now);
}

void SdoClient::send_sub_block(Time now) {
  const std::size_t total = segment_count();
  const std::size_t size = current_.data.size();
  block_sent_ = 0;
  // Sends up to block_size_ segments starting at block_start_, numbered from 1 within the
  // sub-block. All go out at once, and each one re-arms the deadline.
  for (std::size_t seg = block_start_; seg < total && block_sent_ < block_size_;
       ++seg) {
    const std::size_t offset = seg * 7;
    const std::size_t k = std::min<std::size_t>(7, size - std::min(size, offset));
    // LAST_SEGMENT marks the final segment of the whole data, not of the sub-block.
    const bool last = seg + 1 == total;
    uint8_t d[8] = {0};
    d[0] = static_cast<uint8_t>((last ? LAST_SEGMENT : 0) | (block_sent_ + 1));
    std::copy_n(current_.data.begin() + static_cast<std::ptrdiff_t>(offset), k, d + 1);
    ++block_sent_;
    send(d, now);
  }
}

void SdoClient::on_block_download_ack(const uint8_t* d, Time now) {
  if (!accept_command(d[0], 0xFF, 0xA0 | BLOCK_ACK)) return;
  // An acknowledgement beyond the last segment sent confirms the whole block.
  const uint8_t ackseq = std::min<uint8_t>(d[1], block_sent_);
  // block_start_ counts confirmed segments, and the unconfirmed ones are resent in the next
  // sub-block.
  block_start_ += ackseq;
  if (block_start_ >= segment_count()) {
    // Everything confirmed: the end, with the unused bytes of the last segment.
    const std::size_t size = current_.data.size();
    // Example: 15 bytes in 3 segments leave 1 byte in the last, so 6 unused go in bits 2 to 4.
    // Empty data gives 0 bytes and 7 unused.
    const std::size_t in_last = size - (segment_count() - 1) * 7;
    uint8_t e[8] = {0};
    e[0] = static_cast<uint8_t>(CCS_BLOCK_DOWNLOAD | (7 - in_last) << 2 | BLOCK_END);
    if (crc_) {
      // The CRC covers all data bytes and goes low byte first in bytes 1 and 2.
      const uint16_t crc = crc16(current_.data.data(), size);
      e[1] = static_cast<uint8_t>(crc);
      e[2] = static_cast<uint8_t>(crc >> 8);
    }
    state_ = State::BLOCK_DOWNLOAD_END;
    send(e, now);
    return;
  }
  if (d[2] < 1 || d[2] > MAX_BLOCK_SIZE) {
    abort(static_cast<uint32_t>(SdoErrc::BLK_SIZE));
    return;
  }
  // The server may change the block size for each new sub-block.
  block_size_ = d[2];
  send_sub_block(now);
}

void SdoClient::on_block_download_end(const uint8_t* d) {
  if (!accept_command(d[0], 0xFF, 0xA0 | BLOCK_END)) return;
  deadline_.reset();
  finish({});
}

void SdoClient::on_block_upload_initiate(const uint8_t* d, Time now) {
  // Checked before accept_command because a server may answer a block request as an ordinary
  // upload.
  if ((d[0] & 0xE0) == SCS_UPLOAD_INITIATE) {
    // Protocol switch: the server answers as to an ordinary upload.
    state_ = State::UPLOAD_INITIATE;
    on_upload_initiate(d, now);
    return;
  }
  if (!accept_command(d[0], 0xE1, 0xC0)) return;
  can_msg msg = CAN_MSG_INIT;
  std::memcpy(msg.data, d, 8);
  if (!matches_multiplexer(msg)) {
    abort(static_cast<uint32_t>(SdoErrc::ERROR));
    return;
  }
  crc_ = d[0] & BLOCK_CRC;
  if (d[0] & BLOCK_SIZE_INDICATED) size_ = load_le32(d + 4);
  // The client asks for the largest block size, matching what send_initiate offered.
  block_size_ = MAX_BLOCK_SIZE;
  expected_seq_ = 1;
  state_ = State::BLOCK_UPLOAD_SUB;
  uint8_t start[8] = {0};
  start[0] = CCS_BLOCK_UPLOAD | BLOCK_UPLOAD_START;
  send(start, now);
}

void SdoClient::on_block_upload_segment(const uint8_t* d, Time now) {
  const uint8_t seq = d[0] & 0x7F;
  const bool last = d[0] & LAST_SEGMENT;
  if (seq == 0) {
    abort(static_cast<uint32_t>(SdoErrc::BLK_SEQ));
    return;
  }
  // Every segment re-arms the deadline, since no frame is sent until the sub-block ends.
  arm(now);
  if (seq == expected_seq_) {
    // All seven bytes are kept, and on_block_upload_end cuts off the unused bytes of the last
    // segment.
    received_.insert(received_.end(), d + 1, d + 8);
    ++expected_seq_;
    last_received_ = last;
  }
  // A segment out of order is dropped; the acknowledgement at the end of the
  // sub-block makes the server repeat it and what follows.
  if (!last && seq < block_size_) return;
  // The acknowledgement names the last in-order segment, and expected_seq_ restarts at 1 for the
  // next sub-block. Example: segments 1, 2, 4 with block size 4 give ack 2, so the server resends
  // from 3.
  uint8_t ack[8] = {0};
  ack[0] = CCS_BLOCK_UPLOAD | BLOCK_ACK;
  ack[1] = static_cast<uint8_t>(expected_seq_ - 1);
  ack[2] = block_size_;
  expected_seq_ = 1;
  // After the last segment the client waits for the end frame.
  if (last_received_) state_ = State::BLOCK_UPLOAD_END;
  send(ack, now);
}

void SdoClient::on_block_upload_end(const uint8_t* d) {
  if (!accept_command(d[0], 0xE3, 0xC0 | BLOCK_END)) return;
  // Bits 2 to 4 give the unused bytes of the last segment, which are trimmed from received_ before
  // the size and CRC checks.
  const std::size_t unused = (d[0] >> 2) & 0x07;
  if (unused > received_.size()) {
    abort(static_cast<uint32_t>(SdoErrc::TYPE_LEN_LO));
    return;
  }
  received_.resize(received_.size() - unused);
  if (size_ && received_.size() != *size_) {
    abort(static_cast<uint32_t>(received_.size() > *size_ ? SdoErrc::TYPE_LEN_HI
                                                          : SdoErrc::TYPE_LEN_LO));
    return;
  }
  if (crc_ && crc16(received_.data(), received_.size()) !=
                  static_cast<uint16_t>(d[1] | d[2] << 8)) {
    abort(static_cast<uint32_t>(SdoErrc::BLK_CRC));
    return;
  }
  uint8_t e[8] = {0};
  e[0] = CCS_BLOCK_UPLOAD | BLOCK_END;
  // The confirmation is sent without re-arming the deadline, since nothing more is expected.
  send_(frame(e));
  deadline_.reset();
  finish({});
}

void SdoClient::on_timeout(Time now) {
  last_now_ = now;
  // The caller must call this periodically, because nothing here schedules it.
  if (state_ == State::IDLE || !deadline_ || now < *deadline_) return;
  abort(static_cast<uint32_t>(SdoErrc::TIMEOUT));
}

bool SdoClient::accept_command(uint8_t cs, uint8_t mask, uint8_t expected) {
  if ((cs & mask) == expected) return true;
  // Any mismatch aborts the transfer with NO_CS, so callers just return on false.
  abort(static_cast<uint32_t>(SdoErrc::NO_CS));
  return false;
}

bool SdoClient::accept_toggle(uint8_t cs) {
  if (static_cast<bool>(cs & TOGGLE_BIT) == toggle_) return true;
  abort(static_cast<uint32_t>(SdoErrc::TOGGLE));
  return false;
}

// Sends an abort frame with the current multiplexer and ends the request with the same code.
void SdoClient::abort(uint32_t code) {
  uint8_t d[8] = {0};
  d[0] = CS_ABORT;
  put_multiplexer(d);
  store_le32(d + 4, code);
  send_(frame(d));
  deadline_.reset();
  finish(std::error_code(static_cast<int>(code), canopen::SdoCategory()));
}

void SdoClient::finish(std::error_code ec) {
  // current_ is moved out and state_ set to IDLE before the callback, so the callback may submit a
  // new request, which then starts at once.
  Request req = std::move(current_);
  current_ = Request{};
  std::vector<uint8_t> value;
  if (req.upload && !ec) value = std::move(received_);
  received_.clear();
  state_ = State::IDLE;
  deadline_.reset();
  // on_frame, on_timeout and submit store last_now_, so the next transfer's deadline is based on
  // the latest time seen.
  const Time now = last_now_;
  if (req.done) req.done(ec, std::move(value));
  // start_next is skipped when the callback has already started a request.
  if (state_ == State::IDLE) start_next(now);
}

void SdoClient::cancel(std::error_code ec) {
  std::deque<Request> waiting;
  // Emptying the queue first keeps abort's finish from starting a waiting request. Each waiting
  // request then gets ec with no data.
  waiting.swap(queue_);
  if (state_ != State::IDLE) {
    // Codes of the SDO category go on the wire as they are, and any other error aborts with the
    // general error code.
    const uint32_t code = ec.category() == canopen::SdoCategory()
                              ? static_cast<uint32_t>(ec.value())
                              : static_cast<uint32_t>(SdoErrc::ERROR);
    abort(code);
  }
  for (auto& req : waiting)
    if (req.done) req.done(ec, {});
}

}  // namespace co
}  // namespace lely
