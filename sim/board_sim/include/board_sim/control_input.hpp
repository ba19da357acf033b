#pragma once

#include <string>

#include "board_sim/board_simulator.hpp"

namespace velmarin_can_bridge::board_sim {

/// The commands board_sim takes on its standard input, one per line, each
/// answered with one line ("ok ..." or "error: ..."):
///
///   boards                                 the boards and their node ids
///   read <board> <index>:<sub>             an object's value
///   set <board> <index>:<sub> <value>      writes it (the board's TPDOs carry it)
///   emcy <board> <code> [<5 bytes>]        sends an EMCY
///   silence <board> / restore <board>      drops off the bus / comes back as at
///                                          power-on, like reboot (a board that
///                                          is not silenced stays as it is)
///   press <board> / release <board>        the power button: bit 7 of byte 0 of
///                                          TPDO 1 cleared while pressed
///   reboot <board>                         resets as at power-on (boot-up,
///                                          pre-operational, power-on values)
///   poweron <board> <index>:<sub> <value>  the value the object takes at the next
///                                          reset (the current one stays)
///   abort <board> <index>:<sub> <code>     every SDO access to the object aborts
///                                          with <code> ...
///   clearaborts <board>                    ... until cleared
///   noanswer <board> <index>:<sub> 0|1     SDO requests for the object go unanswered
///   sdosilent <board> 0|1                  no SDO answers at all
///   sdodelay <board> <ms>                  every SDO answer leaves <ms> late, in
///                                          order (0 ends it)
///   help                                   the commands, on one line
///
/// Numbers are decimal or 0x-prefixed hexadecimal; names are case-sensitive.
/// Blank lines and lines starting with "#" are ignored (empty answer).
class ControlInput {
 public:
  explicit ControlInput(BoardSimulator& simulator) : simulator_(simulator) {}

  /// Runs one line; never throws.
  std::string execute(const std::string& line);

  static std::string help();

 private:
  BoardSimulator& simulator_;
};

}  // namespace velmarin_can_bridge::board_sim
