// The process's worker pool, started fresh for every test and shut down after
// it, complex operations made of lambdas, and small synchronisation helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velmarin_can_bridge/canopen/operation_resource_scheduler.hpp"
#include "velmarin_can_bridge/service/business_logic_service.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing
{

using namespace std::chrono_literals;

/// A complex operation whose behaviour the test supplies.
class FnOperation : public IComplexOperation
{
public:
  using Execute = std::function<ActionResult (OperationContext &, const OperationRequest &)>;
  using Keys = std::function<std::vector<std::string>(const OperationRequest &)>;

  FnOperation(std::string name, Execute execute, Keys keys = nullptr)
  : name_(std::move(name)), execute_(std::move(execute)), keys_(std::move(keys))
  {
  }

  ~FnOperation() override
  {
    if (on_destroy) {
      on_destroy();
    }
  }

  std::string name() override {return name_;}
  ActionResult execute(OperationContext & context, const OperationRequest & request) override
  {
    return execute_(context, request);
  }
  int64_t timeout_ms() override {return 1000;}
  std::vector<std::string> resource_keys(const OperationRequest & request) const override
  {
    return keys_ ? keys_(request) : IComplexOperation::resource_keys(request);
  }
  Admission admit(const OperationRequest & request) override
  {
    return admit_ ? admit_(request) : IComplexOperation::admit(request);
  }
  bool takes_board_alone(const OperationRequest &) const override {return alone;}

  std::function<void()> on_destroy;
  /// Takes its board alone, as a firmware update; set before a request is submitted.
  bool alone = false;
  /// Decides admission when set; set before the operation is registered.
  std::function<Admission(const OperationRequest &)> admit_;

private:
  std::string name_;
  Execute execute_;
  Keys keys_;
};

inline ActionResult ok(std::string message = "done")
{
  ActionResult result;
  result.success = true;
  result.message = std::move(message);
  return result;
}

/// A one-shot signal that any number of threads can wait for.
class Gate
{
public:
  void open()
  {
    // Notified under the lock: a waiter may destroy the gate once it is open.
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = kPatience)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] {return open_;});
  }
  bool is_open()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

/// Tells whether resource keys are held, by any thread. Built on a thread
/// that holds no key; asked from anywhere, it only tries the keys' mutexes from
/// a thread of its own, so it takes no key in an order of its own.
class KeyProbe
{
public:
  explicit KeyProbe(const std::vector<std::string> & keys)
  {
    for (const std::string & key : keys) {
      mutexes_[key] = OperationResourceScheduler::instance().lock_resources({key}).front().mutex;
    }
  }

  /// The keys that are held now.
  std::set<std::string> held() const
  {
    return std::async(std::launch::async, [this] {
               std::set<std::string> out;
               for (const auto & [key, mutex] : mutexes_) {
                 if (mutex->try_lock()) {
                   mutex->unlock();
                 } else {
                   out.insert(key);
                 }
               }
               return out;
             }).get();
  }

private:
  std::map<std::string, std::shared_ptr<std::recursive_mutex>> mutexes_;
};

/// The future's result, or a failure naming the time-out after two seconds.
inline ActionResult result_of(std::future<ActionResult> & future,
  std::chrono::milliseconds timeout = kPatience)
{
  if (future.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "no result within " << timeout.count() << " ms";
    ActionResult timed_out;
    timed_out.message = "test: no result";
    return timed_out;
  }
  return future.get();
}

inline DeviceData record(const std::string & board, const std::string & device, int64_t value)
{
  DeviceData d;
  d.board_name = board;
  d.device_name = device;
  d.fields["v"] = value;
  return d;
}

inline int64_t value_of(const DeviceData & d)
{
  const auto it = d.fields.find("v");
  return it != d.fields.end() ? std::get<int64_t>(it->second) : -1;
}

class ServiceTest : public ::testing::Test
{
protected:
  void TearDown() override {service.shutdown();}

  /// Registers an operation under `name`; returns it (owned by the service).
  FnOperation & add(const std::string & name, FnOperation::Execute execute,
    FnOperation::Keys keys = nullptr)
  {
    auto operation = std::make_unique<FnOperation>(name, std::move(execute), std::move(keys));
    FnOperation & ref = *operation;
    service.register_operation(std::move(operation));
    return ref;
  }

  OperationRequest request(const std::string & operation, const std::string & board = {},
    std::vector<std::string> keys = {})
  {
    OperationRequest r;
    r.operation = operation;
    r.board_name = board;
    r.resource_keys = std::move(keys);
    return r;
  }

  ActionResult run(const OperationRequest & r)
  {
    auto future = service.submit(r);
    return result_of(future);
  }

  BusinessLogicService & service = BusinessLogicService::instance();
};

}  // namespace velmarin_can_bridge::testing
