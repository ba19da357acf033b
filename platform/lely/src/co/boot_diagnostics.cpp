/*
 * Writes error diagnostics for the boot process through diag(): SDO aborts of boot requests, the
 * error field of a flash status word, and failed configuration updates. An error code from any
 * category other than the SDO one is reported as the general SDO error, so each of these messages
 * carries an SDO abort code and that code's message text.
 */
#include <lely/co/boot_diagnostics.hpp>
#include <lely/coapp/sdo_error.hpp>
#include <lely/util/diag.h>

#include <string>

namespace lely {
namespace co {

namespace {

// A failure of another kind than an abort code counts as a general error.
std::error_code abort_code_of(std::error_code ec) {
  return ec.category() == canopen::SdoCategory() ? ec : make_error_code(canopen::SdoErrc::ERROR);
}

// Returns null for identifiers without a fixed text (0, 8-62 and above 63), so the caller can tell
// them apart.
const char* flash_error_text(unsigned id) {
  switch (id) {
    case 1: return "No valid program available";
    case 2: return "Data format unknown";
    case 3: return "Data format error or data CRC error";
    case 4: return "Flash not cleared before write";
    case 5: return "Flash write error";
    case 6: return "General address error";
    case 7: return "Flash secured (= write access currently forbidden)";
    case 63: return "Unspecified error";
    default: return nullptr;
  }
}

}  // namespace

void report_boot_sdo_abort(uint8_t id, bool upload, uint16_t idx, uint8_t subidx,
                           const char* name, std::error_code ec) {
  const std::error_code code = abort_code_of(ec);
  const std::string text = code.message();
  const char* request = upload ? "upload" : "download";
  // The value is printed as an unsigned 32-bit number, so a negative int shows as eight hex digits
  // rather than with a sign.
  const auto ac = static_cast<unsigned long>(static_cast<uint32_t>(code.value()));
  // Sub-index 0 is reported as the whole object; any other is reported as index:sub-index.
  if (subidx == 0)
    diag(DIAG_ERROR, 0, "SDO abort code %08lX received on %s request of object %04X (%s) to node %02X: %s",
         ac, request, idx, name, id, text.c_str());
  else
    diag(DIAG_ERROR, 0,
         "SDO abort code %08lX received on %s request of sub-object %04X:%02X (%s) to node %02X: %s",
         ac, request, idx, subidx, name, id, text.c_str());
}

void report_flash_status(uint32_t status) {
  // Bits 1-7 hold the identification. For example, status 0x0000000A gives (0x0A >> 1) & 0x7F = 5,
  // "Flash write error".
  const unsigned id = (status >> 1) & 0x7F;
  // Identifiers 0 and 8-62 print nothing. Above 63, the upper 16 bits of the status are printed as
  // the manufacturer-specific code.
  if (const char* text = flash_error_text(id))
    diag(DIAG_ERROR, 0, "flash status identification %u: %s", id, text);
  else if (id > 63)
    diag(DIAG_ERROR, 0,
         "flash status identification %u: Manufacturer-specific error: 0x%08lX", id,
         static_cast<unsigned long>((status >> 16) & 0xFFFF));
}

void report_configuration_failure(uint8_t id, std::error_code ec) {
  const std::error_code code = abort_code_of(ec);
  diag(DIAG_ERROR, 0, "SDO abort code %08lX received while updating the configuration of node %02X: %s",
       static_cast<unsigned long>(static_cast<uint32_t>(code.value())), id,
       code.message().c_str());
}

}  // namespace co
}  // namespace lely
