// Reader of the text device descriptions of CiA 306: electronic data sheets
// (EDS) and device configuration files (DCF). It builds the object dictionary
// of the described device.
//
// As Lely reads them: only the objects listed in [MandatoryObjects],
// [OptionalObjects] and [ManufacturerObjects] exist (each needs its section
// [XXXX] with a ParameterName; sections of unlisted objects are ignored).
// ObjectType VAR, DOMAIN (DataType optional, then DOMAIN), ARRAY and RECORD
// (either SubNumber, then the first SubNumber sections [XXXXsubY] that have a
// ParameterName, or CompactSubObj: sub-index 0 "NrOfObjects", UNSIGNED8, ro,
// the count, and sub-objects 1..count named ParameterName + sub-index with
// the object's attributes, renamed and set by the first NrOfEntries entries
// of [XXXXName] and [XXXXValue]). DataType, AccessType (ro, wo, rw, rwr, rww,
// const; required except for domains, which default to rw), PDOMapping,
// LowLimit, HighLimit, DefaultValue and (DCF) ParameterValue, which takes
// precedence; numbers in decimal, hexadecimal (0x) and octal (leading 0),
// with an optional "$NODEID" term ("$NODEID+0x80", "0x80+$NODEID"); strings
// as text and octet strings and domains as hexadecimal byte pairs (an empty
// domain without a value); the node-ID of a DCF from [DeviceComissioning]
// NodeID. Comments start with ';'.
#ifndef LELY_CO_EDS_READER_HPP_
#define LELY_CO_EDS_READER_HPP_

#include <lely/co/object_dictionary.hpp>

#include <cstdint>
#include <istream>
#include <string>

namespace lely {
namespace co {

/// What a device description yields.
struct DeviceDescription {
  ObjectDictionary dictionary;
  /// The node-ID: the one given to the reader, else the DCF's, else 0xFF.
  uint8_t node_id{0xFF};
};

/**
 * Reads a device description file. With <b>node_id</b> 0xFF the node-ID is
 * taken from the file (a DCF); "$NODEID" terms use the resulting node-ID, or
 * 0 when there is none.
 *
 * @throws std::system_error (no_such_file_or_directory) when the file cannot
 * be opened, std::system_error (invalid_argument) naming the file and line of
 * a malformed entry.
 */
DeviceDescription read_device_description(const std::string& path,
                                          uint8_t node_id = 0xFF);

/// Same as read_device_description() on a stream; <b>source</b> names it in
/// error messages.
DeviceDescription parse_device_description(std::istream& in,
                                           const std::string& source,
                                           uint8_t node_id = 0xFF);

}  // namespace co
}  // namespace lely

#endif  // LELY_CO_EDS_READER_HPP_
