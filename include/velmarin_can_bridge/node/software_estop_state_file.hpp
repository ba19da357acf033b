// The record of the software emergency stop on disk, so that a restarted
// bridge keeps a stop the operator has not recovered.
//
// The file holds one line, "software_estop_active=true" or
// "software_estop_active=false". An absent file means no stop; a file that
// exists but cannot be read or holds anything else counts as a stop in force,
// because a stop must never be lost to a damaged record. Writes go to a
// temporary file beside it, are flushed to the disk and renamed over it, so a
// crash leaves the old record or the new one, never a torn one. An empty path
// records nothing.
#pragma once

#include <string>

namespace velmarin_can_bridge
{

class SoftwareEstopStateFile
{
public:
  struct Reading
  {
    bool stop_in_force = false;
    /// Why the file could not be used (then stop_in_force is true); empty otherwise.
    std::string error;
  };

  explicit SoftwareEstopStateFile(std::string path = {});

  const std::string & path() const {return path_;}
  bool enabled() const {return !path_.empty();}

  /// What the file records.
  Reading read() const;
  /// Records the state; creates missing parent directories. Returns false
  /// with the reason in `error` when it could not be recorded.
  bool write(bool stop_in_force, std::string & error) const;

private:
  std::string path_;
};

}  // namespace velmarin_can_bridge
