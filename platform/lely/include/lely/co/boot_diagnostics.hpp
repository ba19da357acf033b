// The diagnostics of the boot-slave process (CiA 302-2): a step whose SDO
// request the slave aborted, or that timed out for good, a flash status that
// shows an error and a failed configuration step are reported through diag()
// at DIAG_ERROR, e.g.
//
//   SDO abort code 06020000 received on upload request of sub-object 1F57:01
//   (Flash status indication) to node 03: Object does not exist in the
//   object dictionary
#ifndef LELY_CO_BOOT_DIAGNOSTICS_HPP_
#define LELY_CO_BOOT_DIAGNOSTICS_HPP_

#include <cstdint>
#include <system_error>

namespace lely {
namespace co {

/**
 * Reports the failed SDO request of a boot step to node <b>id</b>: an upload
 * or a download of <b>idx</b>:<b>subidx</b>, named <b>name</b> (CiA 301/302
 * name of the object), ended with <b>ec</b> (its abort code).
 */
void report_boot_sdo_abort(uint8_t id, bool upload, uint16_t idx, uint8_t subidx,
                           const char* name, std::error_code ec);

/// Reports the error a flash status (0x1F57:01) <b>status</b> shows in its
/// bits 1 to 7.
void report_flash_status(uint32_t status);

/// Reports the failure <b>ec</b> of the configuration step of node <b>id</b>.
void report_configuration_failure(uint8_t id, std::error_code ec);

}  // namespace co
}  // namespace lely

#endif  // LELY_CO_BOOT_DIAGNOSTICS_HPP_
