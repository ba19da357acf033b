// A writer of the software stop's record that holds every write until the
// test opens its gate: a disk as slow as the test wants it. Each write then
// goes to `inner` (none: it succeeds).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velmarin_can_bridge/node/software_estop_recorder.hpp"

namespace velmarin_can_bridge::testing
{

class GatedRecordWriter
{
public:
  explicit GatedRecordWriter(SoftwareEstopRecorder::Writer inner = {})
  : state_(std::make_shared<State>())
  {
    state_->inner = std::move(inner);
  }
  /// Opens the gate: nothing that owns the writer may hang on it.
  ~GatedRecordWriter() {open();}

  GatedRecordWriter(const GatedRecordWriter &) = delete;
  GatedRecordWriter & operator=(const GatedRecordWriter &) = delete;

  /// The writer to hand over; it may outlive this object.
  SoftwareEstopRecorder::Writer writer() const
  {
    return [state = state_](bool stop_in_force, std::string & error) {
             std::unique_lock<std::mutex> lock(state->mutex);
             state->started.push_back(stop_in_force);
             state->changed.notify_all();
             state->changed.wait(lock, [&] {return state->open;});
             lock.unlock();
             const bool written = !state->inner || state->inner(stop_in_force, error);
             lock.lock();
             ++state->finished;
             state->changed.notify_all();
             return written;
           };
  }

  void close() {set_open(false);}
  void open() {set_open(true);}

  /// Waits until `count` writes have begun (and wait at the gate, if closed).
  bool wait_started(std::size_t count, std::chrono::milliseconds timeout) const
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {return state_->started.size() >= count;});
  }
  /// Waits until `count` writes have ended.
  bool wait_finished(std::size_t count, std::chrono::milliseconds timeout) const
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {return state_->finished >= count;});
  }
  /// The states handed to the writer, in order.
  std::vector<bool> started() const
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->started;
  }

private:
  struct State
  {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    std::vector<bool> started;
    std::size_t finished = 0;
    SoftwareEstopRecorder::Writer inner;
  };

  void set_open(bool open)
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open = open;
    state_->changed.notify_all();
  }

  std::shared_ptr<State> state_;
};

}  // namespace velmarin_can_bridge::testing
