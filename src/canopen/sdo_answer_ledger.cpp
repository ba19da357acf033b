// The SDO answers each node's server still owes, from the frames on the bus.
#include "velmarin_can_bridge/canopen/sdo_answer_ledger.hpp"

#include <algorithm>

namespace velmarin_can_bridge
{
namespace
{

// Command specifiers (bits 7 to 5 of the first byte), CiA 301.
constexpr uint8_t kDownloadSegment = 0;
constexpr uint8_t kInitiateDownload = 1;
constexpr uint8_t kInitiateUpload = 2;
constexpr uint8_t kUploadSegment = 3;
constexpr uint8_t kUploadSegmentAnswer = 0;
constexpr uint8_t kDownloadSegmentAnswer = 1;
constexpr uint8_t kInitiateUploadAnswer = 2;
constexpr uint8_t kInitiateDownloadAnswer = 3;
constexpr uint8_t kAbort = 4;
// The expedited bit of an initiate request or answer; the last-segment bit
// of a segment answer.
constexpr uint8_t kExpedited = 0x02;
constexpr uint8_t kLastSegment = 0x01;

constexpr uint32_t kRequestBase = 0x600;
constexpr uint32_t kAnswerBase = 0x580;
constexpr uint32_t kHeartbeatBase = 0x700;
constexpr uint8_t kBootUp = 0x00;

uint8_t specifier(const uint8_t * data)
{
  return static_cast<uint8_t>(data[0] >> 5);
}

uint16_t index_of(const uint8_t * data)
{
  return static_cast<uint16_t>(data[1] | data[2] << 8);
}

// The node of a frame of the function code at `base`, or 0.
uint8_t node_of(uint32_t id, uint32_t base)
{
  return id > base && id < base + 0x80 ? static_cast<uint8_t>(id - base) : 0;
}

}  // namespace

void SdoAnswerLedger::observe(uint32_t id, uint8_t len, const uint8_t * data)
{
  if (len < 1) {
    return;
  }
  if (const uint8_t node = node_of(id, kHeartbeatBase)) {
    if (data[0] == kBootUp) {
      std::lock_guard<std::mutex> lock(mutex_);
      nodes_[node].owed.clear();
      nodes_[node].segmented = false;
      changed_.notify_all();
    }
    return;
  }
  if (len < 4) {
    return;
  }
  if (const uint8_t node = node_of(id, kRequestBase)) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_request(nodes_[node], data);
  } else if (const uint8_t answering = node_of(id, kAnswerBase)) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_answer(nodes_[answering], data);
    changed_.notify_all();
  }
}

void SdoAnswerLedger::on_request(Node & node, const uint8_t * data)
{
  const uint8_t command = specifier(data);
  const bool segment = node.segmented &&
    (command == kDownloadSegment || command == kUploadSegment);
  if (command != kInitiateDownload && command != kInitiateUpload && !segment) {
    // A block transfer's frames, or the client's abort: answered by none.
    // Either ends a segmented transfer.
    node.segmented = false;
    return;
  }
  if (command == kInitiateDownload) {
    // A download of more than four bytes goes on in segments.
    node.segmented = (data[0] & kExpedited) == 0;
  } else if (command == kInitiateUpload) {
    node.segmented = false;   // until its answer says that segments follow
  }
  if (segment && command == kDownloadSegment && (data[0] & kLastSegment)) {
    node.segmented = false;   // the download's last segment
  }
  if (node.owed.size() == kKept) {
    node.owed.pop_front();
  }
  node.owed.push_back({index_of(data), data[3], false, segment});
}

void SdoAnswerLedger::on_answer(Node & node, const uint8_t * data)
{
  const uint8_t command = specifier(data);
  const bool segment_answer = command == kUploadSegmentAnswer ||
    command == kDownloadSegmentAnswer;
  if (!segment_answer && command != kInitiateUploadAnswer &&
    command != kInitiateDownloadAnswer && command != kAbort)
  {
    return;
  }
  if (command == kInitiateUploadAnswer) {
    node.segmented = (data[0] & kExpedited) == 0;
  } else if (command == kAbort || (command == kUploadSegmentAnswer && (data[0] & kLastSegment))) {
    node.segmented = false;
  }
  const uint16_t index = index_of(data);
  auto answered = std::find_if(node.owed.begin(), node.owed.end(),
      [&](const Request & request) {
        return segment_answer ? request.segment :
               !request.segment && request.index == index && request.sub_index == data[3];
      });
  if (answered == node.owed.end() && segment_answer) {
    return;   // no segment asked for: a frame of some other transfer
  }
  if (answered == node.owed.end() && command == kAbort) {
    // A server's abort in the middle of a segmented transfer answers the
    // segment it was asked for.
    answered = std::find_if(node.owed.begin(), node.owed.end(),
        [](const Request & request) {return request.segment;});
  }
  if (answered == node.owed.end()) {
    // An abort may end a segmented transfer, whose request is answered
    // already; an initiate answer to nothing owed answers a request that
    // was dropped as unanswered long ago.
    if (command != kAbort) {
      ++node.counts.late;
    }
    return;
  }
  if (answered->abandoned) {
    ++node.counts.late;
  } else {
    ++node.counts.answered;
    node.counts.refused += command == kAbort ? 1 : 0;
  }
  // In order: every request before it is answered, or never will be.
  node.owed.erase(node.owed.begin(), answered + 1);
}

void SdoAnswerLedger::abandon(uint8_t node)
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (Request & request : nodes_[node & 0x7F].owed) {
    request.abandoned = true;
  }
}

bool SdoAnswerLedger::owes(uint8_t node) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return !nodes_[node & 0x7F].owed.empty();
}

SdoAnswerLedger::Counts SdoAnswerLedger::counts(uint8_t node) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_[node & 0x7F].counts;
}

bool SdoAnswerLedger::wait_until(uint8_t node,
  const std::function<bool(bool owes, const Counts &)> & done, int64_t wait_ns,
  const Clock & clock) const
{
  const int64_t deadline_ns = clock() + wait_ns;
  std::unique_lock<std::mutex> lock(mutex_);
  const Node & state = nodes_[node & 0x7F];
  while (!done(!state.owed.empty(), state.counts)) {
    if (clock() >= deadline_ns) {
      return false;
    }
    // Looks at the clock now and then: it may be one a test moves on.
    changed_.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velmarin_can_bridge
