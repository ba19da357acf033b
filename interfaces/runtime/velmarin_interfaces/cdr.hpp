// CDR (XCDR1, "plain CDR") encoding of interface types, as ROS 2 puts them on
// DDS: a 4-byte encapsulation header, then the fields in definition order,
// each primitive aligned to its own size counted from the end of that header.
//
// Generated headers specialise `TypeSupport<T>` for their types; the writer and
// reader below are the building blocks those specialisations use. Decoding
// takes untrusted bytes: every read is bounds-checked, bounded strings and
// sequences are enforced, and a length that cannot fit in what is left of the
// input is refused before anything is allocated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace velmarin_interfaces::cdr
{

// Encapsulation header: representation identifier (big endian on the wire),
// then two option bytes.
inline constexpr std::size_t kEncapsulationSize = 4;
inline constexpr std::uint8_t kCdrBigEndian = 0x00;
inline constexpr std::uint8_t kCdrLittleEndian = 0x01;

inline constexpr bool kHostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
inline constexpr std::uint8_t kHostEncoding = kHostIsLittleEndian ? kCdrLittleEndian : kCdrBigEndian;

// Malformed or hostile input: truncation, a length beyond the input or beyond
// a declared bound, a string without its terminator, an unknown encapsulation.
class DecodeError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// A message that its own definition forbids: a string or sequence longer than
// its declared bound.
class EncodeError : public std::length_error
{
public:
  using std::length_error::length_error;
};

// Specialised by the generated headers with:
//   static constexpr const char * dds_type_name;   e.g. "std_msgs::msg::dds_::Bool_"
//   static constexpr std::size_t min_size;         smallest encoding in bytes (>= 1)
//   static void serialize(Writer &, const T &);
//   static void deserialize(Reader &, T &);
template<typename T>
struct TypeSupport;

template<typename T, typename = void>
struct has_type_support : std::false_type {};

template<typename T>
struct has_type_support<T, std::void_t<decltype(TypeSupport<T>::dds_type_name)>>
  : std::true_type {};

template<typename T>
inline constexpr bool has_type_support_v = has_type_support<T>::value;

namespace detail
{

template<typename T>
inline T byte_swap(T value)
{
  static_assert(std::is_arithmetic_v<T>);
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
    const unsigned char tmp = bytes[i];
    bytes[i] = bytes[sizeof(T) - 1 - i];
    bytes[sizeof(T) - 1 - i] = tmp;
  }
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

template<typename T>
inline constexpr bool is_plain_v = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

}  // namespace detail

// Appends the encoding of fields to a byte vector, in host byte order.
class Writer
{
public:
  // Alignment is counted from the current end of `out`.
  explicit Writer(std::vector<std::uint8_t> & out)
  : out_(out), origin_(out.size()) {}

  void write(bool value) {out_.push_back(value ? 1 : 0);}

  template<typename T, std::enable_if_t<detail::is_plain_v<T>, int> = 0>
  void write(T value)
  {
    align(sizeof(T));
    append(&value, sizeof(T));
  }

  // Length including the terminating NUL, the bytes, the NUL.
  void write_string(const std::string & value, std::size_t bound = 0)
  {
    if (bound != 0 && value.size() > bound) {
      throw EncodeError("string of " + std::to_string(value.size()) +
              " characters exceeds its bound of " + std::to_string(bound));
    }
    write_count(value.size() + 1);
    append(value.data(), value.size());
    out_.push_back(0);
  }

  // Element count of a sequence; `bound` 0 means unbounded.
  void write_length(std::size_t count, std::size_t bound)
  {
    if (bound != 0 && count > bound) {
      throw EncodeError("sequence of " + std::to_string(count) +
              " elements exceeds its bound of " + std::to_string(bound));
    }
    write_count(count);
  }

  template<typename T, std::enable_if_t<detail::is_plain_v<T>, int> = 0>
  void write_sequence(const std::vector<T> & values, std::size_t bound)
  {
    write_length(values.size(), bound);
    write_elements(values.data(), values.size());
  }

  void write_sequence(const std::vector<bool> & values, std::size_t bound)
  {
    write_length(values.size(), bound);
    for (bool value : values) {
      write(value);
    }
  }

  template<typename T, std::size_t N, std::enable_if_t<detail::is_plain_v<T>, int> = 0>
  void write_array(const std::array<T, N> & values)
  {
    write_elements(values.data(), N);
  }

  template<std::size_t N>
  void write_array(const std::array<bool, N> & values)
  {
    for (bool value : values) {
      write(value);
    }
  }

private:
  void write_count(std::size_t count)
  {
    if (count > std::numeric_limits<std::uint32_t>::max()) {
      throw EncodeError("length does not fit the 32-bit length field");
    }
    write(static_cast<std::uint32_t>(count));
  }

  template<typename T>
  void write_elements(const T * data, std::size_t count)
  {
    if (count == 0) {
      return;
    }
    align(sizeof(T));
    append(data, count * sizeof(T));
  }

  void align(std::size_t alignment)
  {
    const std::size_t offset = (out_.size() - origin_) % alignment;
    if (offset != 0) {
      out_.insert(out_.end(), alignment - offset, 0);
    }
  }

  void append(const void * data, std::size_t size)
  {
    const auto * bytes = static_cast<const std::uint8_t *>(data);
    out_.insert(out_.end(), bytes, bytes + size);
  }

  std::vector<std::uint8_t> & out_;
  std::size_t origin_;
};

// Reads fields from an encoding; throws DecodeError on anything malformed.
class Reader
{
public:
  // `data` starts right after the encapsulation header; `swap` when its byte
  // order differs from the host's.
  Reader(const std::uint8_t * data, std::size_t size, bool swap)
  : data_(data), size_(size), swap_(swap) {}

  void read(bool & value)
  {
    need(1);
    value = data_[pos_++] != 0;
  }

  template<typename T, std::enable_if_t<detail::is_plain_v<T>, int> = 0>
  void read(T & value)
  {
    align(sizeof(T));
    need(sizeof(T));
    std::memcpy(&value, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    if (swap_ && sizeof(T) > 1) {
      value = detail::byte_swap(value);
    }
  }

  void read_string(std::string & value, std::size_t bound = 0)
  {
    std::uint32_t length = 0;
    read(length);
    if (length == 0) {  // not written by conforming peers; read as empty
      value.clear();
      return;
    }
    need(length);
    if (bound != 0 && length - 1 > bound) {
      throw DecodeError("string exceeds its bound of " + std::to_string(bound));
    }
    const char * chars = reinterpret_cast<const char *>(data_ + pos_);
    if (chars[length - 1] != '\0') {
      throw DecodeError("string is not NUL-terminated");
    }
    value.assign(chars, length - 1);
    pos_ += length;
  }

  // Element count of a sequence. Refused when above `bound` (0: unbounded) or
  // when `count` elements of at least `min_element_size` bytes each cannot
  // fit in what is left, so that no caller allocates for a forged count.
  std::size_t read_length(std::size_t bound, std::size_t min_element_size)
  {
    std::uint32_t count = 0;
    read(count);
    if (bound != 0 && count > bound) {
      throw DecodeError("sequence exceeds its bound of " + std::to_string(bound));
    }
    if (count > remaining() / min_element_size) {
      throw DecodeError("sequence length " + std::to_string(count) + " exceeds the input");
    }
    return count;
  }

  template<typename T, std::enable_if_t<detail::is_plain_v<T>, int> = 0>
  void read_sequence(std::vector<T> & values, std::size_t bound)
  {
    const std::size_t count = read_length(bound, sizeof(T));
    values.resize(count);
    read_elements(values.data(), count);
  }

  void read_sequence(std::vector<bool> & values, std::size_t bound)
  {
    const std::size_t count = read_length(bound, 1);
    values.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      bool value = false;
      read(value);
      values[i] = value;
    }
  }

  template<typename T, std::size_t N, std::enable_if_t<detail::is_plain_v<T>, int> = 0>
  void read_array(std::array<T, N> & values)
  {
    read_elements(values.data(), N);
  }

  template<std::size_t N>
  void read_array(std::array<bool, N> & values)
  {
    for (bool & value : values) {
      read(value);
    }
  }

  std::size_t remaining() const {return size_ - pos_;}
  std::size_t position() const {return pos_;}

private:
  template<typename T>
  void read_elements(T * data, std::size_t count)
  {
    if (count == 0) {
      return;
    }
    align(sizeof(T));
    if (count > remaining() / sizeof(T)) {
      throw DecodeError("input truncated");
    }
    std::memcpy(data, data_ + pos_, count * sizeof(T));
    pos_ += count * sizeof(T);
    if (swap_ && sizeof(T) > 1) {
      for (std::size_t i = 0; i < count; ++i) {
        data[i] = detail::byte_swap(data[i]);
      }
    }
  }

  void align(std::size_t alignment)
  {
    const std::size_t offset = pos_ % alignment;
    if (offset != 0) {
      need(alignment - offset);
      pos_ += alignment - offset;
    }
  }

  void need(std::size_t size) const
  {
    if (size > size_ - pos_) {
      throw DecodeError("input truncated");
    }
  }

  const std::uint8_t * data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool swap_;
};

// Appends the encapsulation header for the host's byte order.
inline void write_encapsulation(std::vector<std::uint8_t> & out)
{
  out.insert(out.end(), {0x00, kHostEncoding, 0x00, 0x00});
}

// Checks the encapsulation header of `data` and returns a reader over the
// fields after it.
inline Reader open_encapsulation(const std::uint8_t * data, std::size_t size)
{
  if (size < kEncapsulationSize) {
    throw DecodeError("input shorter than the encapsulation header");
  }
  if (data[0] != 0x00 || (data[1] != kCdrBigEndian && data[1] != kCdrLittleEndian)) {
    throw DecodeError("unsupported encapsulation (only plain CDR is read)");
  }
  return Reader(data + kEncapsulationSize, size - kEncapsulationSize, data[1] != kHostEncoding);
}

// The full DDS payload of a message: encapsulation header and fields.
template<typename T>
inline void serialize_message(const T & message, std::vector<std::uint8_t> & out)
{
  out.clear();
  write_encapsulation(out);
  Writer writer(out);
  TypeSupport<T>::serialize(writer, message);
}

template<typename T>
inline std::vector<std::uint8_t> serialize_message(const T & message)
{
  std::vector<std::uint8_t> out;
  serialize_message(message, out);
  return out;
}

// Decodes a full DDS payload into `message`. Bytes after the last field (DDS
// pads payloads to a multiple of four) are ignored.
template<typename T>
inline void deserialize_message(const std::uint8_t * data, std::size_t size, T & message)
{
  Reader reader = open_encapsulation(data, size);
  TypeSupport<T>::deserialize(reader, message);
}

template<typename T>
inline void deserialize_message(const std::vector<std::uint8_t> & data, T & message)
{
  deserialize_message(data.data(), data.size(), message);
}

}  // namespace velmarin_interfaces::cdr
