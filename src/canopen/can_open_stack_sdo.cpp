// SDO transfers of CanOpenStack: blocking calls over the master's
// asynchronous SDO client, with attempts and one transfer at a time per node.
#include "velmarin_can_bridge/canopen/can_open_stack.hpp"

#include <future>
#include <iterator>
#include <memory>
#include <utility>

namespace velmarin_can_bridge
{
namespace
{

// How often a wait measured on an injected clock looks at that clock.
constexpr auto kClockLookPeriod = std::chrono::milliseconds(1);

struct SdoFence
{
  uint16_t index;
  uint8_t sub_index;
};

// Objects every CANopen device has, read in turn: a late answer to the
// previous fences, still on its way, does not match the next one either.
constexpr SdoFence kSdoFences[] = {{0x1000, 0}, {0x1001, 0}, {0x1018, 0}, {0x1018, 1}};
constexpr uint16_t kFirstManufacturerIndex = 0x2000;

// Waits for an attempt's result at most timeout + 50 ms on `clock` (the
// steady clock when empty); nothing when that is not positive.
template<typename T>
bool wait_for_attempt(std::future<T> & future, int32_t timeout_ms,
  const CanOpenStack::SteadyClock & clock)
{
  const int64_t wait_ms = static_cast<int64_t>(timeout_ms) + 50;
  if (wait_ms <= 0) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  if (!clock) {
    return future.wait_for(std::chrono::milliseconds(wait_ms)) == std::future_status::ready;
  }
  const int64_t deadline_ns = clock() + wait_ms * 1000000;
  while (future.wait_for(kClockLookPeriod) != std::future_status::ready) {
    if (clock() >= deadline_ns) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool CanOpenStack::sdo_read(uint8_t node, uint16_t index, uint8_t sub_index,
  std::vector<uint8_t> & out)
{
  if (static_cast<int8_t>(node) <= 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(sdo_mutexes[node]);
  bool ok = false;
  for (int32_t attempt = 0; attempt < config.sdo_retry_count && !ok; ++attempt) {
    ok = do_sdo_read_once(node, index, sub_index, out);
  }
  return ok;
}

bool CanOpenStack::sdo_read_own_answer(uint8_t node, uint16_t index, uint8_t sub_index,
  std::vector<uint8_t> & out)
{
  if (static_cast<int8_t>(node) <= 0 || index < kFirstManufacturerIndex) {
    return false;
  }
  std::lock_guard<std::mutex> lock(sdo_mutexes[node]);
  for (int32_t attempt = 0; attempt < config.sdo_retry_count; ++attempt) {
    // A server answers in order: a late answer still on its way meets the
    // fence, whose multiplexer it does not match, and fails it; once the
    // fence is answered, nothing older can answer the read.
    uint8_t & turn = sdo_fence_turns[node];
    const SdoFence & fence = kSdoFences[turn];
    turn = static_cast<uint8_t>((turn + 1) % std::size(kSdoFences));
    std::vector<uint8_t> fenced;
    if (do_sdo_read_once(node, fence.index, fence.sub_index, fenced) &&
      do_sdo_read_once(node, index, sub_index, out))
    {
      return true;
    }
  }
  return false;
}

bool CanOpenStack::sdo_write(uint8_t node, uint16_t index, uint8_t sub_index,
  const std::vector<uint8_t> & data)
{
  if (static_cast<int8_t>(node) <= 0 || data.empty()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(sdo_mutexes[node]);
  bool ok = false;
  for (int32_t attempt = 0; attempt < config.sdo_retry_count && !ok; ++attempt) {
    ok = do_sdo_write_once(node, index, sub_index, data);
  }
  return ok;
}

void CanOpenStack::set_sdo_wait_clock(SteadyClock clock)
{
  sdo_wait_clock = std::move(clock);
}

// Left running, a transfer the caller no longer waits for could go on for
// ever (a server that streams segments without end) and every later request
// to the node would queue behind it.
void CanOpenStack::cancel_sdo_attempt(uint8_t node)
{
  std::shared_lock<std::shared_mutex> lock(master_mutex);
  if (!master) {
    return;
  }
  try {
    master->cancel_sdo(node);
  } catch (...) {
  }
}

bool CanOpenStack::do_sdo_read_once(uint8_t node, uint16_t index, uint8_t sub_index,
  std::vector<uint8_t> & out)
{
  try {
    auto promise = std::make_shared<std::promise<std::vector<uint8_t>>>();
    std::future<std::vector<uint8_t>> result = promise->get_future();
    {
      std::shared_lock<std::shared_mutex> lock(master_mutex);
      if (!master) {
        return false;
      }
      ev_exec_t * exec = loop->get_executor();
      master->AsyncUpload<std::vector<uint8_t>>(exec, node, index, sub_index, false,
        std::chrono::milliseconds(config.sdo_timeout_ms))
      .then(exec, [promise](auto future) {
          try {
            auto & outcome = future.get();
            promise->set_value(outcome.has_value() ? outcome.value() : std::vector<uint8_t>());
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        });
    }
    if (!wait_for_attempt(result, config.sdo_timeout_ms, sdo_wait_clock)) {
      cancel_sdo_attempt(node);
      return false;
    }
    std::vector<uint8_t> bytes = result.get();
    out = std::move(bytes);
    return !out.empty();
  } catch (...) {
    return false;
  }
}

bool CanOpenStack::do_sdo_write_once(uint8_t node, uint16_t index, uint8_t sub_index,
  const std::vector<uint8_t> & data)
{
  try {
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> result = promise->get_future();
    {
      std::shared_lock<std::shared_mutex> lock(master_mutex);
      if (!master) {
        return false;
      }
      ev_exec_t * exec = loop->get_executor();
      master->AsyncDownload(exec, node, index, sub_index, std::vector<uint8_t>(data), false,
        std::chrono::milliseconds(config.sdo_timeout_ms))
      .then(exec, [promise](auto future) {
          try {
            promise->set_value(future.get().has_value());
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        });
    }
    if (!wait_for_attempt(result, config.sdo_timeout_ms, sdo_wait_clock)) {
      cancel_sdo_attempt(node);
      return false;
    }
    return result.get();
  } catch (...) {
    return false;
  }
}

}  // namespace velmarin_can_bridge
