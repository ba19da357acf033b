/*
 * Hands software stop states to a writer on thread_, keeping at most one request pending. A newer
 * record() replaces the unsent one, whose future then resolves as Superseded, and only one
 * write_pending task is queued at a time. mutex_ guards the pending request, the queued flag, the
 * writer and last_failure_, which every write overwrites with its error text.
 */
#include "velmarin_can_bridge/node/software_estop_recorder.hpp"

#include <exception>
#include <utility>

namespace velmarin_can_bridge
{

SoftwareEstopRecorder::SoftwareEstopRecorder(Writer writer, std::string failure)
: writer_(std::move(writer)), last_failure_(std::move(failure))
{
}

std::string SoftwareEstopRecorder::last_failure() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return last_failure_;
}

void SoftwareEstopRecorder::set_writer(Writer writer)
{
  std::lock_guard<std::mutex> lock(mutex_);
  writer_ = std::move(writer);
}

std::future<SoftwareEstopRecorder::Outcome> SoftwareEstopRecorder::record(bool stop_in_force)
{
  std::optional<Pending> superseded;
  std::future<Outcome> outcome;
  bool queue_write = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    superseded = std::move(pending_);
    pending_.emplace();
    pending_->stop_in_force = stop_in_force;
    outcome = pending_->outcome.get_future();
    // A task already posted will take this newer request, so only the first record() after a write
    // posts again. For example, three calls before the thread runs post once, and the first two
    // resolve as Superseded.
    queue_write = !write_queued_;
    write_queued_ = true;
  }
  if (superseded) {
    superseded->outcome.set_value({Outcome::Result::Superseded, {}});
  }
  if (queue_write) {
    thread_.post([this] {write_pending();});
  }
  return outcome;
}

void SoftwareEstopRecorder::write_pending()
{
  Pending job;
  Writer writer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_) {
      write_queued_ = false;
      return;
    }
    job = std::move(*pending_);
    pending_.reset();
    write_queued_ = false;
    writer = writer_;
  }
  Outcome outcome;
  try {
    // A missing writer counts as written; a writer reports failure by returning false with its
    // text in outcome.error.
    if (writer && !writer(job.stop_in_force, outcome.error)) {
      outcome.result = Outcome::Result::Failed;
    }
  } catch (const std::exception & e) {
    outcome = {Outcome::Result::Failed, e.what()};
  } catch (...) {
    outcome = {Outcome::Result::Failed, "unknown error"};
  }
  if (outcome.result == Outcome::Result::Written) {
    outcome.error.clear();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_failure_ = outcome.error;
  }
  job.outcome.set_value(std::move(outcome));
}

}  // namespace velmarin_can_bridge
