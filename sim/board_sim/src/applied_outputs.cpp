/*
 * Copies each written command object into its linked applied object: attach registers one observer
 * per distinct command index, and on each change every link matching that index and sub gets the
 * new value, if its applied object exists.
 */
#include "board_sim/applied_outputs.hpp"

#include <set>

namespace velmarin_can_bridge::board_sim {

void AppliedOutputs::attach(sim::ObjectDictionary& od, sim::EmcySink /*emcy*/) {
  std::set<std::uint16_t> observed;
  for (const Link& link : links_) {
    if (!observed.insert(link.command_index).second) {
      continue;  // one observer per index serves all its links
    }
    // The observer keeps a reference to od, so the dictionary must outlive it.
    od.add_observer(link.command_index, [this, &od](std::uint16_t index, std::uint8_t sub,
                                                    sim::Origin /*origin*/) {
      for (const Link& l : links_) {
        if (l.command_index == index && l.command_sub == sub &&
            od.contains(l.applied_index, l.applied_sub)) {
          od.set(l.applied_index, l.applied_sub, od.get(index, sub));
        }
      }
    });
  }
}

}  // namespace velmarin_can_bridge::board_sim
