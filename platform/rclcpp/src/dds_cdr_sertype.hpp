// A Cyclone DDS sertype whose samples are opaque CDR payloads: DDS moves the
// bytes, the generated type support reads and writes them. Internal.
#pragma once

#include <dds/dds.h>
#include <dds/ddsi/ddsi_sertype.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rclcpp::detail::dds
{

// What the writer hands to dds_write: a full payload, header included.
struct CdrView
{
  const std::uint8_t * data;
  std::size_t size;
};

// What dds_take fills in: the payload as received.
struct CdrSample
{
  std::vector<std::uint8_t> bytes;
};

// A new keyless sertype named `dds_type_name`, with one reference owned by
// the caller (dds_create_topic_sertype takes it over).
struct ddsi_sertype * make_cdr_sertype(const std::string & dds_type_name);

}  // namespace rclcpp::detail::dds
