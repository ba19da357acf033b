// One YAML map of a configuration file, read key by key.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace velmarin_can_bridge::config_fields
{

/// A map of a configuration file and its key path ("pdo_configs[0]"), whose
/// reads fail with errors that name the file, the full key and the line.
///
/// Holds a reference to the path: the map lives no longer than the read of
/// its file.
class ConfigMap
{
public:
  /// Refuses a node that is no map ("<key> must be a map in <place>"; by
  /// default the node's own place) and a key given twice in it.
  ConfigMap(
    const YAML::Node & node, std::string key, const std::string & path,
    const std::string & place = {});

  bool has(const char * name) const;
  /// The value of `name`; not defined when the map lacks it.
  YAML::Node value(const char * name) const;
  /// The value of a key that must be given ("<key> is missing", at the map's
  /// line).
  YAML::Node required(const char * name) const;
  /// The full key of `name`, for errors and nested maps.
  std::string key_of(const char * name) const;
  /// "<path>:<line>" of the key `name` (where its value is written, even an
  /// empty one), or of the map when it lacks the key.
  std::string place_of(const char * name) const;

  // Reads of a required key, converted as config_fields reads a value.
  std::string text(const char * name) const;
  bool boolean(const char * name) const;
  int64_t integer(const char * name, int64_t lo, int64_t hi) const;
  uint32_t unsigned_value(const char * name, uint32_t max) const;
  uint16_t od_index(const char * name) const;
  uint8_t sub_index(const char * name) const;

  /// Reads `name` into `field` with `read` (a read of this class, such as
  /// &ConfigMap::text, or a function of the map and the name) when the map
  /// has it; leaves `field` as it is otherwise.
  template<typename T, typename Read>
  void read_if_given(const char * name, T & field, Read && read) const
  {
    if (has(name)) {
      field = std::invoke(std::forward<Read>(read), *this, name);
    }
  }

  const YAML::Node & node() const {return node_;}
  const std::string & key() const {return key_;}
  const std::string & path() const {return path_;}
  /// "<path>:<line>" of the map.
  std::string where() const;

private:
  YAML::Node node_;
  std::string key_;
  const std::string & path_;
};

}  // namespace velmarin_can_bridge::config_fields
