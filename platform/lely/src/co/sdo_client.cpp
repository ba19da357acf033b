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
                       Completion done, Time now) {
  Request req;
  req.upload = true;
  req.idx = idx;
  req.subidx = subidx;
  req.timeout = timeout;
  req.done = std::move(done);
  submit(std::move(req), now);
}

void SdoClient::download(uint16_t idx, uint8_t subidx,
                         std::vector<uint8_t> data, Time timeout,
                         Completion done, Time now) {
  Request req;
  req.upload = false;
  req.idx = idx;
  req.subidx = subidx;
  req.data = std::move(data);
  req.timeout = timeout;
  req.done = std::move(done);
  submit(std::move(req), now);
}

void SdoClient::submit(Request req, Time now) {
  last_now_ = now;
  req.timeout = std::max<Time>(req.timeout, std::chrono::milliseconds(1));
  queue_.push_back(std::move(req));
  if (state_ == State::IDLE) start_next(now);
}

void SdoClient::start_next(Time now) {
  if (queue_.empty()) return;
  current_ = std::move(queue_.front());
  queue_.pop_front();
  toggle_ = false;
  offset_ = 0;
  size_.reset();
  received_.clear();
  state_ = current_.upload ? State::UPLOAD_INITIATE : State::DOWNLOAD_INITIATE;
  send_initiate(now);
}

can_msg SdoClient::frame(const uint8_t* data) const noexcept {
  can_msg msg = CAN_MSG_INIT;
  msg.id = 0x600u + node_id_;
  msg.len = 8;
  std::memcpy(msg.data, data, 8);
  return msg;
}

void SdoClient::send(const uint8_t (&data)[8], Time now) {
  deadline_ = now + current_.timeout;
  send_(frame(data));
}

void SdoClient::put_multiplexer(uint8_t* d) const noexcept {
  d[1] = static_cast<uint8_t>(current_.idx);
  d[2] = static_cast<uint8_t>(current_.idx >> 8);
  d[3] = current_.subidx;
}

void SdoClient::send_initiate(Time now) {
  uint8_t d[8] = {0};
  put_multiplexer(d);
  if (current_.upload) {
    d[0] = CCS_UPLOAD_INITIATE;
  } else if (!current_.data.empty() && current_.data.size() <= 4) {
    // Expedited, size indicated: n = number of unused bytes in 4..7.
    const auto n = static_cast<uint8_t>(4 - current_.data.size());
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
  if (state_ == State::IDLE || msg.len < 1 || (msg.flags & CAN_FLAG_RTR))
    return;
  // Short frames are read as if zero-filled.
  uint8_t d[8] = {0};
  std::memcpy(d, msg.data, std::min<std::size_t>(msg.len, 8));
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
    case State::IDLE: break;
  }
}

void SdoClient::on_upload_initiate(const uint8_t* d, Time now) {
  if ((d[0] & 0xE0) != SCS_UPLOAD_INITIATE) {
    abort(static_cast<uint32_t>(SdoErrc::NO_CS));
    return;
  }
  can_msg msg = CAN_MSG_INIT;
  std::memcpy(msg.data, d, 8);
  if (!matches_multiplexer(msg)) {
    abort(static_cast<uint32_t>(SdoErrc::ERROR));
    return;
  }
  const bool expedited = d[0] & 0x02;
  const bool size_indicated = d[0] & 0x01;
  if (expedited) {
    const std::size_t n = size_indicated ? 4 - ((d[0] >> 2) & 0x03) : 4;
    received_.assign(d + 4, d + 4 + n);
    finish({});
    return;
  }
  if (size_indicated) size_ = load_le32(d + 4);
  state_ = State::UPLOAD_SEGMENT;
  toggle_ = false;
  send_upload_segment_request(now);
}

void SdoClient::on_upload_segment(const uint8_t* d, Time now) {
  if ((d[0] & 0xE0) != SCS_UPLOAD_SEGMENT) {
    abort(static_cast<uint32_t>(SdoErrc::NO_CS));
    return;
  }
  if (static_cast<bool>(d[0] & TOGGLE_BIT) != toggle_) {
    abort(static_cast<uint32_t>(SdoErrc::TOGGLE));
    return;
  }
  const std::size_t k = 7 - ((d[0] >> 1) & 0x07);
  const bool last = d[0] & 0x01;
  received_.insert(received_.end(), d + 1, d + 1 + k);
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
    finish(SdoErrc::TYPE_LEN_LO);
    return;
  }
  finish({});
}

void SdoClient::on_download_initiate(const uint8_t* d, Time now) {
  if ((d[0] & 0xE0) != SCS_DOWNLOAD_INITIATE) {
    abort(static_cast<uint32_t>(SdoErrc::NO_CS));
    return;
  }
  can_msg msg = CAN_MSG_INIT;
  std::memcpy(msg.data, d, 8);
  if (!matches_multiplexer(msg)) {
    abort(static_cast<uint32_t>(SdoErrc::ERROR));
    return;
  }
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
  if ((d[0] & 0xE0) != SCS_DOWNLOAD_SEGMENT) {
    abort(static_cast<uint32_t>(SdoErrc::NO_CS));
    return;
  }
  if (static_cast<bool>(d[0] & TOGGLE_BIT) != toggle_) {
    abort(static_cast<uint32_t>(SdoErrc::TOGGLE));
    return;
  }
  toggle_ = !toggle_;
  if (offset_ >= current_.data.size()) {
    deadline_.reset();
    finish({});
    return;
  }
  send_download_segment(now);
}

void SdoClient::on_timeout(Time now) {
  last_now_ = now;
  if (state_ == State::IDLE || !deadline_ || now < *deadline_) return;
  abort(static_cast<uint32_t>(SdoErrc::TIMEOUT));
}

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
  Request req = std::move(current_);
  current_ = Request{};
  std::vector<uint8_t> value;
  if (req.upload && !ec) value = std::move(received_);
  received_.clear();
  state_ = State::IDLE;
  deadline_.reset();
  const Time now = last_now_;
  if (req.done) req.done(ec, std::move(value));
  if (state_ == State::IDLE) start_next(now);
}

void SdoClient::cancel(std::error_code ec) {
  std::deque<Request> waiting;
  waiting.swap(queue_);
  if (state_ != State::IDLE) {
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
