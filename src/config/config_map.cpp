// Key by key reads of one map of a configuration file.
#include "config_map.hpp"

#include "config_fields.hpp"

#include <utility>

namespace velmarin_can_bridge::config_fields
{

ConfigMap::ConfigMap(
  const YAML::Node & node, std::string key, const std::string & path, const std::string & place)
: node_(node), key_(std::move(key)), path_(path)
{
  // An empty key stands for the file's top level, so the message names that; a place given by the
  // caller replaces the node's own place only here.
  if (!node_.IsMap()) {
    fail((key_.empty() ? std::string("the top level") : key_) + " must be a map in " +
      (place.empty() ? config_fields::where(path_, node_) : place));
  }
  refuse_repeated_keys(node_, key_, path_);
}

bool ConfigMap::has(const char * name) const
{
  // On a const node yaml-cpp's operator[] looks the key up without adding it, so asking about a
  // missing key leaves the map unchanged.
  return node_[name].IsDefined();
}

YAML::Node ConfigMap::value(const char * name) const
{
  return node_[name];
}

YAML::Node ConfigMap::required(const char * name) const
{
  const YAML::Node found = node_[name];
  if (!found.IsDefined()) {
    fail(key_of(name) + " is missing in " + where());
  }
  return found;
}

std::string ConfigMap::key_of(const char * name) const
{
  return join_key(key_, name);
}

std::string ConfigMap::text(const char * name) const
{
  // Every typed read goes through required, so a missing key fails before any conversion, and
  // conversion errors point at the key's own line.
  return read_text(required(name), key_of(name), place_of(name));
}

bool ConfigMap::boolean(const char * name) const
{
  return read_bool(required(name), key_of(name), place_of(name));
}

int64_t ConfigMap::integer(const char * name, int64_t lo, int64_t hi) const
{
  return read_int_in_range(required(name), key_of(name), lo, hi, place_of(name));
}

uint32_t ConfigMap::unsigned_value(const char * name, uint32_t max) const
{
  return read_unsigned(required(name), key_of(name), max, place_of(name));
}

uint16_t ConfigMap::od_index(const char * name) const
{
  return read_od_index(required(name), key_of(name), place_of(name));
}

uint8_t ConfigMap::sub_index(const char * name) const
{
  return read_sub_index(required(name), key_of(name), place_of(name));
}

std::string ConfigMap::place_of(const char * name) const
{
  // Scans the entries for the key node itself, since its mark gives the line where the key is
  // written; entries with non-scalar keys are skipped.
  for (const auto & entry : node_) {
    if (entry.first.IsScalar() && entry.first.Scalar() == name) {
      return config_fields::where(path_, entry.first);
    }
  }
  return where();
}

std::string ConfigMap::where() const
{
  return config_fields::where(path_, node_);
}

}  // namespace velmarin_can_bridge::config_fields
