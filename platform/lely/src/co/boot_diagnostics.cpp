#include <lely/co/boot_diagnostics.hpp>
#include <lely/coapp/sdo_error.hpp>
#include <lely/util/diag.h>

#include <string>

namespace lely {
namespace co {

void report_boot_sdo_abort(uint8_t id, bool upload, uint16_t idx, uint8_t subidx,
                           const char* name, std::error_code ec) {
  // A failure of another kind than an abort code counts as a general error.
  const std::error_code code =
      ec.category() == canopen::SdoCategory() ? ec : make_error_code(canopen::SdoErrc::ERROR);
  const std::string text = code.message();
  const char* request = upload ? "upload" : "download";
  const auto ac = static_cast<unsigned long>(static_cast<uint32_t>(code.value()));
  if (subidx == 0)
    diag(DIAG_ERROR, 0, "SDO abort code %08lX received on %s request of object %04X (%s) to node %02X: %s",
         ac, request, idx, name, id, text.c_str());
  else
    diag(DIAG_ERROR, 0,
         "SDO abort code %08lX received on %s request of sub-object %04X:%02X (%s) to node %02X: %s",
         ac, request, idx, subidx, name, id, text.c_str());
}

}  // namespace co
}  // namespace lely
