// SDO transfers of CanOpenStack: blocking calls over the master's
// asynchronous SDO client, with attempts and one transfer at a time per node.
#include "velmarin_can_bridge/canopen/can_open_stack.hpp"

#include <lely/coapp/sdo_error.hpp>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <iterator>
#include <memory>
#include <optional>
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

// The library's abort of a request whose answer named another object: an
// answer to an earlier request, heard after this one went out.
constexpr uint32_t kMismatchAbort = static_cast<uint32_t>(lely::canopen::SdoErrc::ERROR);

// How long an attempt waits for its result: the time-out and 50 ms more.
int64_t attempt_wait_ms(int32_t timeout_ms)
{
  return static_cast<int64_t>(timeout_ms) + 50;
}

SdoAnswerLedger::Clock ledger_clock(const CanOpenStack::SteadyClock & clock)
{
  if (clock) {
    return clock;
  }
  return [] {
           return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count());
         };
}

// The SDO abort code of a transfer's error; 0 when it is not an SDO error.
uint32_t abort_code_of(const std::exception_ptr & error)
{
  try {
    if (error) {
      std::rethrow_exception(error);
    }
  } catch (const lely::canopen::SdoError & sdo_error) {
    return static_cast<uint32_t>(sdo_error.code().value());
  } catch (...) {
  }
  return 0;
}

// Waits for an attempt's result at most timeout + 50 ms on `clock` (the
// steady clock when empty); nothing when that is not positive.
template<typename T>
bool wait_for_attempt(std::future<T> & future, int32_t timeout_ms,
  const CanOpenStack::SteadyClock & clock)
{
  const int64_t wait_ms = attempt_wait_ms(timeout_ms);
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
  return run_attempts(node, [&] {return upload_once(node, index, sub_index, out);});
}

bool CanOpenStack::run_attempts(uint8_t node, const std::function<AttemptEnd()> & attempt)
{
  // Attempts the library aborted for an answer that named another object
  // are tried again without counting, at most as many as the attempts.
  int32_t spares = config.sdo_retry_count;
  for (int32_t counted = 0; counted < config.sdo_retry_count; ++counted) {
    // An answer still owed to an earlier attempt (one that came too late
    // for it) would meet this attempt's request and make the library abort
    // it: one late answer would cost every attempt after it.
    wait_sdo_channel_quiet(node);
    const SdoAnswerLedger::Counts before = sdo_ledger.counts(node);
    const AttemptEnd end = attempt();
    if (end.kind == AttemptEnd::Value) {
      return true;
    }
    if (end.kind == AttemptEnd::Aborted && end.abort_code == kMismatchAbort && spares > 0 &&
      aborted_by_library(node, before))
    {
      --spares;
      --counted;
    }
  }
  return false;
}

bool CanOpenStack::sdo_read_own_answer(uint8_t node, uint16_t index, uint8_t sub_index,
  std::vector<uint8_t> & out, std::string * failure)
{
  const auto fail = [&](std::string why) {
      if (failure != nullptr) {
        *failure = std::move(why);
      }
      return false;
    };
  if (static_cast<int8_t>(node) <= 0 || index < kFirstManufacturerIndex) {
    return fail("SDO read failed");
  }
  std::lock_guard<std::mutex> lock(sdo_mutexes[node]);
  const SdoAnswerLedger::Counts at_start = sdo_ledger.counts(node);
  AttemptEnd last;
  uint32_t refused = 0;
  // Attempts the library aborted itself are tried again without counting,
  // at most as many as the attempts themselves.
  int32_t spares = config.sdo_retry_count;
  for (int32_t attempt = 0; attempt < config.sdo_retry_count; ++attempt) {
    // An answer still owed to an earlier request would meet this attempt's
    // request, and either stand for it (the same object) or make the
    // library abort it, and the retry after it, one request late each time.
    wait_sdo_channel_quiet(node);
    const SdoAnswerLedger::Counts before = sdo_ledger.counts(node);
    uint8_t & turn = sdo_fence_turns[node];
    const SdoFence & fence = kSdoFences[turn];
    turn = static_cast<uint8_t>((turn + 1) % std::size(kSdoFences));
    std::vector<uint8_t> fenced;
    std::vector<uint8_t> value;
    last = upload_once(node, fence.index, fence.sub_index, fenced);
    if (last.kind == AttemptEnd::Value) {
      last = upload_once(node, index, sub_index, value);
    }
    if (last.kind == AttemptEnd::Aborted) {
      refused = last.abort_code;
      if (spares > 0 && aborted_by_library(node, before)) {
        --spares;
        --attempt;
      }
      continue;
    }
    if (last.kind != AttemptEnd::Value) {
      continue;
    }
    // Both answers as this stack's channel sees the bus: the attempt's own,
    // unless one of them answered a request given up on before (the answer
    // matches the oldest request of its object still owed).
    const bool seen = sdo_ledger.wait_until(node,
        [&](bool, const SdoAnswerLedger::Counts & now) {
          return now.late > before.late || now.answered >= before.answered + 2;
        }, attempt_wait_ms(config.sdo_timeout_ms) * 1000000, ledger_clock(sdo_wait_clock));
    if (seen && sdo_ledger.counts(node).late == before.late) {
      out = std::move(value);
      return true;
    }
  }
  const std::string limit = std::to_string(config.sdo_timeout_ms) + " ms";
  if (sdo_ledger.counts(node).late > at_start.late) {
    return fail("SDO answers later than " + limit);
  }
  if (refused != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(refused));
    return fail(std::string("SDO abort ") + code);
  }
  return fail(last.kind == AttemptEnd::TimedOut ? "no SDO answer within " + limit :
    "SDO read failed");
}

// The master reads the bus on a channel of its own: an answer this stack's
// channel saw before the attempt's request can reach the master after it, and
// the library aborts the request for an answer that names another object.
// The board answers that request all the same, while one it refuses it
// answers with an abort: once the node owes nothing, the board's aborts tell
// the two apart.
bool CanOpenStack::aborted_by_library(uint8_t node, const SdoAnswerLedger::Counts & before)
{
  const bool settled = sdo_ledger.wait_until(node,
      [&](bool owes, const SdoAnswerLedger::Counts & now) {
        return !owes || now.refused > before.refused;
      }, attempt_wait_ms(config.sdo_timeout_ms) * 1000000, ledger_clock(sdo_wait_clock));
  return settled && sdo_ledger.counts(node).refused == before.refused;
}

bool CanOpenStack::wait_sdo_channel_quiet(uint8_t node)
{
  if (!sdo_ledger.owes(node)) {
    return true;
  }
  const bool quiet = sdo_ledger.wait_until(node, [](bool owes, const SdoAnswerLedger::Counts &) {
        return !owes;
      }, static_cast<int64_t>(std::max(config.sdo_timeout_ms, 0)) * 1000000, ledger_clock({}));
  if (!quiet) {
    sdo_ledger.abandon(node);   // what comes for them now is late
    return false;
  }
  // The ledger reads this stack's channel; the master reads its own. Its
  // reception of the answer just seen is usually queued on the loop already,
  // and a task posted now runs after it; a loaded machine can still hand it
  // to the master after the next request (see aborted_by_library).
  run_on_loop([] {});
  return true;
}

bool CanOpenStack::sdo_write(uint8_t node, uint16_t index, uint8_t sub_index,
  const std::vector<uint8_t> & data)
{
  if (static_cast<int8_t>(node) <= 0 || data.empty()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(sdo_mutexes[node]);
  return run_attempts(node, [&] {return download_once(node, index, sub_index, data);});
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
  return upload_once(node, index, sub_index, out).kind == AttemptEnd::Value;
}

CanOpenStack::AttemptEnd CanOpenStack::upload_once(uint8_t node, uint16_t index,
  uint8_t sub_index, std::vector<uint8_t> & out)
{
  // The bytes, or the library's error: its SDO abort code, 0 for another.
  struct Outcome
  {
    std::vector<uint8_t> bytes;
    bool failed = false;
    uint32_t abort_code = 0;
  };
  AttemptEnd end;
  try {
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> result = promise->get_future();
    {
      std::shared_lock<std::shared_mutex> lock(master_mutex);
      if (!master) {
        return end;
      }
      ev_exec_t * exec = loop->get_executor();
      master->AsyncUpload<std::vector<uint8_t>>(exec, node, index, sub_index, false,
        std::chrono::milliseconds(config.sdo_timeout_ms))
      .then(exec, [promise](auto future) {
          try {
            auto & outcome = future.get();
            promise->set_value(outcome.has_value() ? Outcome{outcome.value(), false, 0} :
              Outcome{{}, true, abort_code_of(outcome.error())});
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        });
    }
    if (!wait_for_attempt(result, config.sdo_timeout_ms, sdo_wait_clock)) {
      return given_up(node);
    }
    Outcome outcome = result.get();
    out = std::move(outcome.bytes);
    if (!outcome.failed) {
      end.kind = out.empty() ? AttemptEnd::Empty : AttemptEnd::Value;
      return end;
    }
    return ended_in_error(node, outcome.abort_code);
  } catch (...) {
    return end;
  }
}

CanOpenStack::AttemptEnd CanOpenStack::given_up(uint8_t node)
{
  cancel_sdo_attempt(node);
  sdo_ledger.abandon(node);
  AttemptEnd end;
  end.kind = AttemptEnd::TimedOut;
  return end;
}

CanOpenStack::AttemptEnd CanOpenStack::ended_in_error(uint8_t node, uint32_t code)
{
  AttemptEnd end;
  if (code == 0) {
    return end;   // a local failure
  }
  if (code == static_cast<uint32_t>(lely::canopen::SdoErrc::TIMEOUT)) {
    sdo_ledger.abandon(node);
    end.kind = AttemptEnd::TimedOut;
    return end;
  }
  // The board's abort, which answers the request, or the library's own (an
  // answer that named another object), after which the request's answer
  // is still owed: the next quiet wait tells them apart.
  end.kind = AttemptEnd::Aborted;
  end.abort_code = code;
  return end;
}

bool CanOpenStack::do_sdo_write_once(uint8_t node, uint16_t index, uint8_t sub_index,
  const std::vector<uint8_t> & data)
{
  return download_once(node, index, sub_index, data).kind == AttemptEnd::Value;
}

CanOpenStack::AttemptEnd CanOpenStack::download_once(uint8_t node, uint16_t index,
  uint8_t sub_index, const std::vector<uint8_t> & data)
{
  AttemptEnd end;
  try {
    // The library's abort code when it failed (0 for another error).
    auto promise = std::make_shared<std::promise<std::optional<uint32_t>>>();
    std::future<std::optional<uint32_t>> result = promise->get_future();
    {
      std::shared_lock<std::shared_mutex> lock(master_mutex);
      if (!master) {
        return end;
      }
      ev_exec_t * exec = loop->get_executor();
      master->AsyncDownload(exec, node, index, sub_index, std::vector<uint8_t>(data), false,
        std::chrono::milliseconds(config.sdo_timeout_ms))
      .then(exec, [promise](auto future) {
          try {
            auto & outcome = future.get();
            promise->set_value(outcome.has_value() ? std::nullopt :
              std::optional<uint32_t>(abort_code_of(outcome.error())));
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        });
    }
    if (!wait_for_attempt(result, config.sdo_timeout_ms, sdo_wait_clock)) {
      return given_up(node);
    }
    const std::optional<uint32_t> failure = result.get();
    if (!failure) {
      end.kind = AttemptEnd::Value;
      return end;
    }
    return ended_in_error(node, *failure);
  } catch (...) {
    return end;
  }
}

}  // namespace velmarin_can_bridge
