// The client side of the default SDO channel to one server node (CiA 301,
// 7.2.4): expedited and segmented upload and download. Requests to the node
// run one at a time in submission order; later requests wait in a queue.
//
// Frames: the client sends on COB-ID 0x600 + node-ID and receives on
// 0x580 + node-ID. Initiate and segment frames carry the command specifier in
// byte 0, the index (little-endian) in bytes 1-2 and the sub-index in byte 3;
// an abort frame (0x80) carries the 32-bit abort code in bytes 4-7.
//
// Block transfer (on request): a block download sends sub-blocks of up to the
// server's block size, numbered from 1, the last segment flagged in bit 7,
// repeats what the server's acknowledgement leaves out, and ends with the
// count of unused bytes of the last segment and, when both sides support it,
// the CRC-16 (CCITT, initial value 0) of the data. A block upload acknowledges
// each sub-block with the sequence number of the last segment received in
// order, and checks the size and CRC of the end. A server that answers a
// block upload request with an ordinary upload (protocol switch) is served as
// such.
//
// Time-outs: every frame the client sends, and every segment it receives,
// starts the wait for the server; when it expires the client sends abort
// 0x05040000 and fails the request. An upload segment whose toggle bit is
// not the expected one is ignored (the transfer goes on waiting for the
// segment it asked for); in a download, a toggle bit that does not alternate
// is aborted with 0x05030000. A command specifier that does not fit the
// transfer is aborted with 0x05040001, an invalid block size with 0x05040002,
// an invalid sequence number with 0x05040003 and a CRC that does not match
// with 0x05040004. An upload that delivers more data than it indicated is
// aborted with 0x06070012, one that delivers less with 0x06070013. A block
// download acknowledgement beyond the last segment sent confirms the whole
// sub-block.
//
// The class does no I/O and keeps no clock: the owner passes the current
// time, sends the frames it is given, and calls on_timeout() at deadline().
#ifndef LELY_CO_SDO_CLIENT_HPP_
#define LELY_CO_SDO_CLIENT_HPP_

#include <lely/can/msg.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

namespace lely {
namespace co {

class SdoClient {
 public:
  /// Monotonic time since an arbitrary epoch.
  using Time = std::chrono::nanoseconds;
  /// Receives the outcome: an SDO abort code (or empty) and, for an upload,
  /// the value's bytes. It may submit further requests.
  using Completion = std::function<void(std::error_code, std::vector<uint8_t>)>;
  /// Sends one frame to the bus.
  using Send = std::function<void(const can_msg&)>;

  SdoClient(uint8_t node_id, Send send);

  uint8_t node_id() const noexcept { return node_id_; }

  /// Queues the upload (read) of index:subidx, by block transfer when
  /// <b>block</b>. A time-out under 1 ms counts as 1 ms; Time::max() is none.
  void upload(uint16_t idx, uint8_t subidx, Time timeout, Completion done,
              Time now, bool block = false);

  /// Queues the download (write) of <b>data</b> to index:subidx, by block
  /// transfer when <b>block</b>.
  void download(uint16_t idx, uint8_t subidx, std::vector<uint8_t> data,
                Time timeout, Completion done, Time now, bool block = false);

  /// The CRC-16 of block transfers (CCITT polynomial 0x1021, initial 0).
  static uint16_t crc16(const uint8_t* data, std::size_t n,
                        uint16_t crc = 0) noexcept;

  /// Handles a frame from the server (COB-ID 0x580 + node-ID).
  void on_frame(const can_msg& msg, Time now);

  /// Handles the expiry of deadline(): aborts the transfer with 0x05040000.
  void on_timeout(Time now);

  /// When the running transfer times out, if one runs.
  std::optional<Time> deadline() const noexcept { return deadline_; }

  /// Whether a transfer runs or waits.
  bool busy() const noexcept { return state_ != State::IDLE || !queue_.empty(); }

  /// Fails every request with <b>ec</b>; a running transfer is aborted on the
  /// bus with that code.
  void cancel(std::error_code ec);

 private:
  enum class State {
    IDLE,
    UPLOAD_INITIATE,
    UPLOAD_SEGMENT,
    DOWNLOAD_INITIATE,
    DOWNLOAD_SEGMENT,
    BLOCK_DOWNLOAD_INITIATE,
    BLOCK_DOWNLOAD_SUB,
    BLOCK_DOWNLOAD_END,
    BLOCK_UPLOAD_INITIATE,
    BLOCK_UPLOAD_SUB,
    BLOCK_UPLOAD_END
  };

  struct Request {
    bool upload{true};
    bool block{false};
    uint16_t idx{0};
    uint8_t subidx{0};
    std::vector<uint8_t> data;
    Time timeout{};
    Completion done;
  };

  void submit(Request req, Time now);
  void start_next(Time now);
  void send_initiate(Time now);
  void send_upload_segment_request(Time now);
  void send_download_segment(Time now);
  void send(const uint8_t (&data)[8], Time now);
  // Starts the wait for the server.
  void arm(Time now);
  can_msg frame(const uint8_t* data) const noexcept;
  void put_multiplexer(uint8_t* d) const noexcept;
  void abort(uint32_t code);
  // Abort with "command specifier not valid" unless (cs & mask) == expected.
  bool accept_command(uint8_t cs, uint8_t mask, uint8_t expected);
  // Abort with "toggle bit not alternated" unless cs carries the expected toggle.
  bool accept_toggle(uint8_t cs);
  void finish(std::error_code ec);
  bool matches_multiplexer(const can_msg& msg) const noexcept;

  void on_upload_initiate(const uint8_t* d, Time now);
  void on_upload_segment(const uint8_t* d, Time now);
  void on_download_initiate(const uint8_t* d, Time now);
  void on_download_segment(const uint8_t* d, Time now);
  void on_block_download_initiate(const uint8_t* d, Time now);
  void on_block_download_ack(const uint8_t* d, Time now);
  void on_block_download_end(const uint8_t* d);
  void on_block_upload_initiate(const uint8_t* d, Time now);
  void on_block_upload_segment(const uint8_t* d, Time now);
  void on_block_upload_end(const uint8_t* d);
  void send_sub_block(Time now);
  std::size_t segment_count() const noexcept;

  uint8_t node_id_;
  Send send_;
  State state_{State::IDLE};
  Request current_;
  std::deque<Request> queue_;
  std::optional<Time> deadline_;
  Time last_now_{};
  bool toggle_{false};
  std::size_t offset_{0};
  std::optional<uint32_t> size_;  // indicated size of an upload
  std::vector<uint8_t> received_;
  // Block transfer: the server's CRC support, the sub-block size, the first
  // segment of the current sub-block and how many of it were sent, and (upload)
  // the next sequence number expected.
  bool crc_{false};
  uint8_t block_size_{0};
  std::size_t block_start_{0};
  std::size_t block_sent_{0};
  uint8_t expected_seq_{1};
  bool last_received_{false};
};

}  // namespace co
}  // namespace lely

#endif  // LELY_CO_SDO_CLIENT_HPP_
