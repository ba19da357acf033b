// The record of the software emergency stop on disk, so that a restarted
// bridge keeps a stop the operator has not recovered.
//
// The file holds one line, "software_estop_active=true" or
// "software_estop_active=false". Only a file that does not exist means no
// stop; a path that cannot be inspected or read, or a file that holds
// anything else, counts as a stop in force, because a stop must never be lost
// to a damaged record. Writes go to a temporary file beside it
// (`<path>.tmp`), are flushed to the disk and renamed over it, so a crash
// leaves the old record or the new one, never a torn one. A stop that cannot
// be written empties the old record, which then reads as a stop. An empty
// path records nothing.
//
// Every call touches the disk and may take as long as the disk does: keep it
// off the CANopen event loop and from under any lock that loop takes.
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
  /// with the reason in `error` when it could not be recorded; a stop that
  /// could not be recorded leaves an empty record behind (the reason then
  /// also says when that failed too).
  bool write(bool stop_in_force, std::string & error) const;

private:
  std::string temporary_path() const {return path_ + ".tmp";}
  /// Writes the temporary file and renames it over the record.
  bool replace(bool stop_in_force, std::string & error) const;
  /// Empties the record, or creates it empty.
  bool clear(std::string & error) const;

  std::string path_;
};

}  // namespace velmarin_can_bridge
