// Writes the software emergency stop's record on a thread of its own, so that
// neither a stop nor anything that waits for the bridge's locks waits on the
// disk.
//
// States are written in the order they are given, and the latest wins: a
// state given while an earlier one still waits to be written replaces it, so
// a slow disk never builds a backlog and the last state given is the one
// that ends on disk. The destructor writes the state still waiting, then
// joins the thread.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "velmarin_can_bridge/node/serial_task_thread.hpp"

namespace velmarin_can_bridge
{

class SoftwareEstopRecorder
{
public:
  /// Writes one state; false with the reason in `error` when it could not.
  /// Runs on the recorder's thread.
  using Writer = std::function<bool (bool stop_in_force, std::string & error)>;

  struct Outcome
  {
    enum class Result { Written, Failed, Superseded };
    Result result = Result::Written;
    /// Why it failed; empty otherwise.
    std::string error;
  };

  /// `failure`: why the record could not be written before the recorder
  /// took over (at start); empty when it could.
  explicit SoftwareEstopRecorder(Writer writer, std::string failure = {});
  ~SoftwareEstopRecorder() = default;

  SoftwareEstopRecorder(const SoftwareEstopRecorder &) = delete;
  SoftwareEstopRecorder & operator=(const SoftwareEstopRecorder &) = delete;

  /// Replaces the writer from the next write on.
  void set_writer(Writer writer);
  /// Queues the state and returns at once, touching no file. The future
  /// tells how it ended: written, failed, or superseded by a later state
  /// before it was written.
  std::future<Outcome> record(bool stop_in_force);
  /// Why the last write that ended failed, or the failure given at
  /// construction while no write has ended; empty once a write succeeded.
  std::string last_failure() const;

private:
  struct Pending
  {
    bool stop_in_force = false;
    std::promise<Outcome> outcome;
  };

  /// Writes the state that waits; a task of the thread.
  void write_pending();

  mutable std::mutex mutex_;
  Writer writer_;
  std::string last_failure_;
  std::optional<Pending> pending_;
  /// A write of the waiting state is queued on the thread.
  bool write_queued_ = false;
  /// Last: joined before the state above goes.
  SerialTaskThread thread_;
};

}  // namespace velmarin_can_bridge
