/*
 * Reads an INI-style CANopen device description into a DeviceDescription. All sections and
 * key=value entries are collected first; then each object named in the three object-list sections
 * becomes an object dictionary entry with its sub-objects. Section names are upper-cased and key
 * names lower-cased, so every lookup uses those forms. A repeated section merges with the earlier
 * one, and a repeated key keeps its later value. Values may use $NODEID, which resolves to the
 * given node ID or, if that is 0xFF, to the commissioned one. Every format error throws
 * std::system_error with invalid_argument and a "source:line: " prefix.
 */
#include <lely/co/eds_reader.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>

namespace lely {
namespace co {

namespace {

// A trimmed entry value, together with its line for error messages.
struct Entry {
  std::string value;
  int line;
};

struct Section {
  std::map<std::string, Entry> keys;  // lower-case key names
  // The line of the latest header for this section, since repeated headers merge.
  int line{0};
};

// A string that is all whitespace yields the empty string.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The empty string is not hex, so callers must handle it separately.
bool is_hex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// Parses the whole stream in the constructor; build() then turns the collected sections into
// objects.
class Parser {
 public:
  Parser(std::istream& in, std::string source) : source_(std::move(source)) {
    read_sections(in);
  }

  DeviceDescription build(uint8_t node_id) {
    DeviceDescription desc;
    // 0xFF means "take the node ID from the commissioning section". If that section gives none
    // either, node_id stays 0xFF and $NODEID resolves to 0.
    desc.node_id = node_id != 0xFF ? node_id : comissioned_node_id();
    node_id_ = desc.node_id == 0xFF ? 0 : desc.node_id;
    // Only the listed objects exist; a section of an unlisted one is ignored.
    for (const char* list : {"MANDATORYOBJECTS", "OPTIONALOBJECTS", "MANUFACTUREROBJECTS"}) {
      for (uint16_t idx : listed_objects(list)) {
        char name[8];
        // The section name is formatted without leading zeros; for example, 0x1018 gives "1018".
        std::snprintf(name, sizeof(name), "%X", static_cast<unsigned>(idx));
        const auto it = sections_.find(name);
        // A listed object without a section fails at the line of its list; one with a section but
        // no ParameterName fails at the section's line.
        if (it == sections_.end() || !get(it->second, "parametername")) {
          char what[64];
          std::snprintf(what, sizeof(what), "ParameterName not specified for object 0x%04X",
                        static_cast<unsigned>(idx));
          fail(it == sections_.end() ? list_line(list) : it->second.line, what);
        }
        // The dictionary is shared by all three lists, so an index listed in two different lists
        // also fails.
        if (desc.dictionary.has_object(idx))
          fail(list_line(list), "object " + std::string(name) + " listed twice");
        add_object(desc.dictionary, idx, it->second);
      }
    }
    return desc;
  }

 private:
  [[noreturn]] void fail(int line, const std::string& what) const {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            source_ + ":" + std::to_string(line) + ": " + what);
  }

  // Section headers and entries are upper-cased and lower-cased respectively as they are stored.
  // Comment lines start with ';' or '#', and blank lines are skipped.
  void read_sections(std::istream& in) {
    std::string raw;
    int line = 0;
    Section* current = nullptr;
    while (std::getline(in, raw)) {
      ++line;
      const std::string text = trim(raw);
      if (text.empty() || text[0] == ';' || text[0] == '#') continue;
      if (text.front() == '[') {
        // A line starting with '[' must also end with ']'; an empty name such as "[]" is accepted.
        if (text.back() != ']') fail(line, "unterminated section name");
        const std::string name = upper(trim(text.substr(1, text.size() - 2)));
        current = &sections_[name];
        current->line = line;
        continue;
      }
      const auto eq = text.find('=');
      if (eq == std::string::npos) fail(line, "expected key=value");
      if (!current) fail(line, "entry outside of any section");
      // Only the first '=' splits key from value, so a value may itself contain '='.
      current->keys[lower(trim(text.substr(0, eq)))] =
          Entry{trim(text.substr(eq + 1)), line};
    }
  }

  const Entry* get(const Section& section, const char* key) const {
    auto it = section.keys.find(key);
    return it == section.keys.end() ? nullptr : &it->second;
  }

  // Returns 0 when the list section is absent, so error messages can still print a line.
  int list_line(const char* list) const {
    auto it = sections_.find(list);
    return it == sections_.end() ? 0 : it->second.line;
  }

  // The object indices of an object list section, in their order.
  std::vector<uint16_t> listed_objects(const char* list) const {
    std::vector<uint16_t> indices;
    auto it = sections_.find(list);
    if (it == sections_.end()) return indices;
    // An absent or empty SupportedObjects gives no objects. Otherwise keys "1" to "n" must all be
    // present and non-empty.
    const Entry* count = get(it->second, "supportedobjects");
    if (!count || count->value.empty()) return indices;
    const uint64_t n = parse_unsigned_number(count->value, count->line);
    for (uint64_t i = 1; i <= n; ++i) {
      const Entry* e = get(it->second, std::to_string(i).c_str());
      if (!e || e->value.empty())
        fail(it->second.line, "entry (" + std::to_string(i) + ") missing in object list");
      const uint64_t idx = parse_unsigned_number(e->value, e->line);
      // Index 0 and anything above 0xFFFF are rejected before narrowing to 16 bits.
      if (idx == 0 || idx > 0xFFFF) fail(e->line, "bad object index '" + e->value + "'");
      indices.push_back(static_cast<uint16_t>(idx));
    }
    return indices;
  }

  // Returns 0xFF when no NodeID is given, and fails outside 1-127.
  uint8_t comissioned_node_id() const {
    auto it = sections_.find("DEVICECOMISSIONING");
    if (it == sections_.end()) return 0xFF;
    const Entry* e = get(it->second, "nodeid");
    if (!e || e->value.empty()) return 0xFF;
    const uint64_t id = parse_unsigned_number(e->value, e->line);
    if (id < 1 || id > 127) fail(e->line, "NodeID out of range");
    return static_cast<uint8_t>(id);
  }

  // Base 0 accepts "10" as 10, "0x10" as 16 and "010" as 8. Trailing characters fail, as does a
  // leading '-', which stoull would otherwise wrap. stoull's invalid_argument and out_of_range are
  // both logic_errors and become format errors, while the system_error from fail() passes through
  // the catch.
  uint64_t parse_unsigned_number(const std::string& text, int line) const {
    try {
      std::size_t pos = 0;
      const uint64_t v = std::stoull(text, &pos, 0);
      if (pos != text.size() || text[0] == '-') fail(line, "bad number '" + text + "'");
      return v;
    } catch (const std::logic_error&) {
      fail(line, "bad number '" + text + "'");
    }
  }

  // A sum of terms, each a number (decimal, 0x hex or 0 octal, optionally
  // negative) or $NODEID.
  uint64_t parse_integer(const std::string& text, int line) const {
    // Empty text is 0. Terms are split at '+', and a negative term is added as its two's
    // complement, so the sum wraps modulo 2^64. For example, "$NODEID+0x180" with node 5 gives
    // 0x185.
    if (text.empty()) return 0;
    uint64_t sum = 0;
    std::size_t start = 0;
    // Looping while start <= size makes a trailing '+' produce an empty last term, which fails;
    // "5+" therefore fails rather than giving 5.
    while (start <= text.size()) {
      auto plus = text.find('+', start);
      if (plus == std::string::npos) plus = text.size();
      std::string term = trim(text.substr(start, plus - start));
      if (term.empty()) fail(line, "bad value '" + text + "'");
      if (upper(term) == "$NODEID") {
        sum += node_id_;
      } else {
        const bool negative = term[0] == '-';
        if (negative) term = trim(term.substr(1));
        if (term.empty()) fail(line, "bad value '" + text + "'");
        const uint64_t v = parse_unsigned_number(term, line);
        sum += negative ? (~v + 1) : v;
      }
      start = plus + 1;
    }
    return sum;
  }

  // Whitespace between digits is ignored: "0A 1b" gives {0x0A, 0x1B}. An odd digit count fails,
  // and empty text gives no bytes.
  std::vector<uint8_t> parse_hex_bytes(const std::string& text, int line) const {
    std::string digits;
    for (char c : text)
      if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2 != 0 || (!digits.empty() && !is_hex(digits)))
      fail(line, "bad octet string '" + text + "'");
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
  }

  // Visible strings keep their raw bytes. Octet, unicode and domain values are hex. Reals are
  // stored as their float or double bit pattern. Every other type is a $NODEID-capable integer
  // encoded in type_size bytes.
  std::vector<uint8_t> parse_value(DataType type, const std::string& text,
                                   int line) const {
    switch (type) {
      case DataType::VISIBLE_STRING:
        return std::vector<uint8_t>(text.begin(), text.end());
      case DataType::OCTET_STRING:
      case DataType::UNICODE_STRING:
      case DataType::DOMAIN: return parse_hex_bytes(text, line);
      // Empty text gives 0.0 rather than a parse error.
      case DataType::REAL32: {
        float f = text.empty() ? 0.0f : parse_real<float>(text, line);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof(bits));
        return encode_le(bits, 4);
      }
      case DataType::REAL64: {
        double d = text.empty() ? 0.0 : parse_real<double>(text, line);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof(bits));
        return encode_le(bits, 8);
      }
      default: break;
    }
    const std::size_t size = type_size(type);
    const uint64_t v = parse_integer(text, line);
    // A BOOLEAN accepts only 0 and 1.
    if (type == DataType::BOOLEAN && v > 1) fail(line, "bad BOOLEAN '" + text + "'");
    return encode_le(v, size);
  }

  // Parses as double and then narrows to F; any trailing characters fail.
  template <class F>
  F parse_real(const std::string& text, int line) const {
    try {
      std::size_t pos = 0;
      const double d = std::stod(text, &pos);
      if (pos != text.size()) fail(line, "bad real '" + text + "'");
      return static_cast<F>(d);
    } catch (const std::logic_error&) {
      fail(line, "bad real '" + text + "'");
    }
  }

  // Matched case-insensitively; any other text fails.
  Access parse_access(const std::string& text, int line) const {
    const std::string a = lower(text);
    if (a == "ro") return Access::RO;
    if (a == "wo") return Access::WO;
    if (a == "rw") return Access::RW;
    if (a == "rwr") return Access::RWR;
    if (a == "rww") return Access::RWW;
    if (a == "const") return Access::CONST;
    fail(line, "bad AccessType '" + text + "'");
  }

  // A domain object with no DataType, or an empty one, is taken as DOMAIN. For any other object, a
  // missing DataType fails at the section's line.
  DataType parse_type(const Section& section, int line, bool domain_object = false) const {
    const Entry* e = get(section, "datatype");
    if ((!e || e->value.empty()) && domain_object) return DataType::DOMAIN;
    if (!e) fail(line, "missing DataType");
    const uint64_t t = parse_unsigned_number(e->value, e->line);
    if (t > 0xFFFF || !is_known_type(static_cast<uint16_t>(t)))
      fail(e->line, "unsupported DataType '" + e->value + "'");
    return static_cast<DataType>(t);
  }

  // The attributes of one sub-object from a section with DataType etc.
  SubObject parse_sub(const Section& section, const std::string& name,
                      bool domain_object = false) const {
    SubObject sub;
    sub.name = name;
    // Type errors are reported at the section's line unless the DataType entry itself is bad.
    sub.type = parse_type(section, section.line, domain_object);
    const Entry* access = get(section, "accesstype");
    if (access && !access->value.empty())
      sub.access = parse_access(access->value, access->line);
    if (const Entry* pdo = get(section, "pdomapping"))
      sub.pdo_mapping = parse_integer(pdo->value, pdo->line) != 0;
    const Entry* value = get(section, "parametervalue");
    // A non-empty ParameterValue wins over DefaultValue. With neither, the value parsed from empty
    // text is used: 0, or no bytes.
    if (!value || value->value.empty()) value = get(section, "defaultvalue");
    if (value)
      sub.default_value = parse_value(sub.type, value->value, value->line);
    else
      sub.default_value = parse_value(sub.type, "", section.line);
    // Limits apply only to fixed-size integer types; strings, domains and reals keep none.
    if (type_size(sub.type) != 0 && sub.type != DataType::REAL32 &&
        sub.type != DataType::REAL64) {
      if (const Entry* low = get(section, "lowlimit"); low && !low->value.empty())
        sub.low_limit = parse_value(sub.type, low->value, low->line);
      if (const Entry* high = get(section, "highlimit"); high && !high->value.empty())
        sub.high_limit = parse_value(sub.type, high->value, high->line);
    }
    // Only a domain may leave its access type out (it is then rw).
    if ((!access || access->value.empty()) && sub.type != DataType::DOMAIN)
      fail(section.line, "AccessType not specified");
    return sub;
  }

  std::string name_of(const Section& section) const {
    const Entry* e = get(section, "parametername");
    return e ? e->value : std::string();
  }

  // Without ObjectType the object is taken as code 7, a single value at sub-index 0. Code 2 is the
  // same but may omit DataType and defaults to DOMAIN. Codes 8 and 9 build sub-objects.
  void add_object(ObjectDictionary& od, uint16_t idx, const Section& section) {
    uint64_t code = 7;
    if (const Entry* e = get(section, "objecttype"); e && !e->value.empty())
      code = parse_unsigned_number(e->value, e->line);
    const std::string name = name_of(section);
    switch (code) {
      case 0x5:  // DEFTYPE and DEFSTRUCT describe types, not values
      case 0x6: return;
      case 0x2:
      case 0x7:
        od.add_object(idx, name, static_cast<ObjectCode>(code));
        od.add_sub(idx, 0, parse_sub(section, name, code == 0x2));
        return;
      case 0x8:
      case 0x9: break;
      // Any other code fails here, before anything is added to the dictionary.
      default: fail(section.line, "unsupported ObjectType '" + std::to_string(code) + "'");
    }
    od.add_object(idx, name, static_cast<ObjectCode>(code));
    uint64_t compact = 0;
    if (const Entry* e = get(section, "compactsubobj"); e && !e->value.empty())
      compact = parse_unsigned_number(e->value, e->line);
    uint64_t count = 0;
    if (const Entry* e = get(section, "subnumber"); e && !e->value.empty())
      count = parse_unsigned_number(e->value, e->line);
    // Exactly one of CompactSubObj and SubNumber must be non-zero.
    if (compact == 0 && count == 0)
      fail(section.line, "neither SubNumber nor CompactSubObj specified");
    if (compact > 0 && count > 0)
      fail(section.line, "both SubNumber and CompactSubObj specified");
    if (compact > 0) {
      add_compact_subs(od, idx, section, name, compact);
      return;
    }
    // The first SubNumber sub-object sections, by ascending sub-index; a
    // section without a ParameterName describes no sub-object.
    char prefix[8];
    std::snprintf(prefix, sizeof(prefix), "%04X", idx);
    const std::string lead = std::string(prefix) + "SUB";
    std::map<unsigned, const Section*> subs;
    // sections_ is sorted, so lower_bound on, say, "1018SUB" reaches "1018SUB0", "1018SUB1" and so
    // on, stopping at the first name with another prefix.
    for (auto it = sections_.lower_bound(lead); it != sections_.end(); ++it) {
      if (it->first.compare(0, lead.size(), lead) != 0) break;
      const std::string sub_text = it->first.substr(lead.size());
      // A sub-index of more than two hex digits, for example "1018SUB100", fails.
      if (sub_text.size() > 2 || !is_hex(sub_text))
        fail(it->second.line, "bad sub-index in [" + it->first + "]");
      if (get(it->second, "parametername"))
        subs.emplace(static_cast<unsigned>(std::stoul(sub_text, nullptr, 16)), &it->second);
    }
    for (const auto& [subidx, sub_section] : subs) {
      // SubNumber caps how many named sub-sections are used. For example, SubNumber 3 with
      // sections SUB0, SUB1, SUB3 and SUB5 takes sub-indices 0, 1 and 3.
      if (count-- == 0) break;
      od.add_sub(idx, static_cast<uint8_t>(subidx),
                 parse_sub(*sub_section, name_of(*sub_section)));
    }
  }

  void add_compact_subs(ObjectDictionary& od, uint16_t idx, const Section& section,
                        const std::string& name, uint64_t count) {
    // The count must fit in sub-index 0's UNSIGNED8 and in sub-indices 1-254.
    if (count > 254) fail(section.line, "CompactSubObj out of range");
    SubObject highest;
    highest.name = "NrOfObjects";
    highest.type = DataType::UNSIGNED8;
    highest.access = Access::RO;
    // Sub-index 0 is read-only and holds the count.
    highest.default_value = {static_cast<uint8_t>(count)};
    od.add_sub(idx, 0, highest);

    char prefix[8];
    std::snprintf(prefix, sizeof(prefix), "%04X", idx);
    // Every element copies the object section's own attributes and is named by suffix: "Foo1",
    // "Foo2" and so on.
    const SubObject element = parse_sub(section, name);
    for (uint64_t i = 1; i <= count; ++i) {
      SubObject sub = element;
      sub.name = name + std::to_string(i);
      od.add_sub(idx, static_cast<uint8_t>(i), std::move(sub));
    }
    // [XXXXName] and [XXXXValue] name and set the first NrOfEntries of the
    // sub-objects they give, in the order of their sub-indices.
    for_each_listed_entry(std::string(prefix) + "NAME", [&](uint8_t subidx, const Entry& e) {
      if (const SubObject* found = od.find(idx, subidx)) {
        SubObject sub = *found;
        sub.name = e.value;
        od.add_sub(idx, subidx, std::move(sub));
      }
    });
    // Unlike a name, a value for a sub-index beyond the count fails.
    for_each_listed_entry(std::string(prefix) + "VALUE", [&](uint8_t subidx, const Entry& e) {
      const SubObject* found = od.find(idx, subidx);
      if (!found) fail(e.line, "no sub-object " + std::to_string(subidx));
      SubObject sub = *found;
      sub.default_value = parse_value(sub.type, e.value, e.line);
      od.add_sub(idx, subidx, std::move(sub));
    });
  }

  // Visits non-empty decimal keys "1" to "254" in order, stopping after NrOfEntries of them. For
  // example, NrOfEntries=2 with keys 1, 3 and 7 visits only 1 and 3.
  template <class F>
  void for_each_listed_entry(const std::string& section_name, F f) const {
    const auto it = sections_.find(section_name);
    if (it == sections_.end()) return;
    const Entry* count = get(it->second, "nrofentries");
    if (!count || count->value.empty()) return;
    uint64_t n = parse_unsigned_number(count->value, count->line);
    for (unsigned subidx = 1; n > 0 && subidx < 0xFF; ++subidx) {
      const Entry* e = get(it->second, std::to_string(subidx).c_str());
      if (!e || e->value.empty()) continue;
      --n;
      f(static_cast<uint8_t>(subidx), *e);
    }
  }

  std::string source_;
  std::map<std::string, Section> sections_;
  // Set by build() before any value is parsed, and read by parse_integer for $NODEID.
  uint8_t node_id_{0};
};

}  // namespace

// Node ID 0xFF means "use the one from the description's commissioning section"; source prefixes
// every error message.
DeviceDescription parse_device_description(std::istream& in,
                                           const std::string& source,
                                           uint8_t node_id) {
  return Parser(in, source).build(node_id);
}

// A file that cannot be opened throws no_such_file_or_directory; every other error comes from the
// parser.
DeviceDescription read_device_description(const std::string& path,
                                          uint8_t node_id) {
  std::ifstream in(path);
  if (!in)
    throw std::system_error(
        std::make_error_code(std::errc::no_such_file_or_directory),
        "cannot open device description '" + path + "'");
  return parse_device_description(in, path, node_id);
}

}  // namespace co
}  // namespace lely
