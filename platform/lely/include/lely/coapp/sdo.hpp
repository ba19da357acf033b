// Futures of SDO requests.
#ifndef LELY_COAPP_SDO_HPP_
#define LELY_COAPP_SDO_HPP_

#include <lely/coapp/sdo_error.hpp>
#include <lely/ev/future.hpp>

#include <exception>
#include <string>
#include <system_error>

namespace lely {
namespace canopen {

/// The future of an SDO request: the value, or an exception pointer holding
/// a #lely::canopen::SdoError (or a std::system_error for a local failure).
template <class T>
using SdoFuture = ev::Future<T, ::std::exception_ptr>;

/// The promise of an SDO request.
template <class T>
using SdoPromise = ev::Promise<T, ::std::exception_ptr>;

/// Creates a ready SDO future holding the error <b>ec</b>.
template <class T>
inline SdoFuture<T> make_error_sdo_future(uint8_t id, uint16_t idx,
                                          uint8_t subidx, ::std::error_code ec,
                                          const ::std::string& what) {
  return ev::make_error_future<T>(
      make_sdo_exception_ptr(id, idx, subidx, ec, what));
}

}  // namespace canopen
}  // namespace lely

#endif  // LELY_COAPP_SDO_HPP_
