/*
 * Keeps a node's object dictionary, loaded from a text device description, and gives byte-level
 * read and write access to its sub-objects under an optional caller-supplied lock. Each access
 * checks in turn that the object exists, that the sub-object exists and that its type fits the
 * request; a byte-string request also accepts visible string, octet string and domain sub-objects.
 * A write then checks that the sub-object is writable, offers the bytes to OnDictionaryCheck,
 * stores them and calls OnDictionaryWrite, all while the lock is held. The throwing Write
 * overloads wrap the error_code overloads.
 */
#include <lely/co/eds_reader.hpp>
#include <lely/coapp/device.hpp>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace lely {
namespace canopen {

namespace {

// Locks an optional mutex for a scope.
class OptionalLock {
 public:
  // A null mutex makes the lock do nothing, so a Device built without one accesses its dictionary
  // with no locking.
  explicit OptionalLock(util::BasicLockable* mutex) : mutex_(mutex) {
    if (mutex_) mutex_->lock();
  }
  ~OptionalLock() {
    if (mutex_) mutex_->unlock();
  }
  OptionalLock(const OptionalLock&) = delete;
  OptionalLock& operator=(const OptionalLock&) = delete;

 private:
  util::BasicLockable* mutex_;
};

// An exact type always matches; with byte_string set, any of the three byte-string types also
// matches. For example, a C string sent as VISIBLE_STRING can be stored in an OCTET_STRING
// sub-object.
bool types_match(uint16_t expected, bool byte_string, co::DataType actual) {
  const auto type = static_cast<uint16_t>(actual);
  if (type == expected) return true;
  return byte_string &&
         (type == co_type::VISIBLE_STRING || type == co_type::OCTET_STRING ||
          type == co_type::DOMAIN);
}

}  // namespace

Device::Device(const ::std::string& dcf_txt, const ::std::string& dcf_bin,
               uint8_t id, util::BasicLockable* mutex)
    : mutex_(mutex) {
  if (!dcf_bin.empty())
    throw ::std::invalid_argument("Device: concise DCF files are not supported");
  // 0xff passes this check along with 1 to 127; the node-ID actually kept comes from the
  // description reader's result.
  if (id != 0xff && (id < 1 || id > 127))
    throw ::std::invalid_argument("Device: invalid node-ID");
  auto desc = co::read_device_description(dcf_txt, id);
  od_ = ::std::move(desc.dictionary);
  // This may differ from the id argument, for example when 0xff was passed.
  id_ = desc.node_id;
}

Device::~Device() = default;

uint8_t Device::netid() const noexcept { return 0; }

uint8_t Device::id() const noexcept { return id_; }

void Device::Write(uint16_t idx, uint8_t subidx, const char* value) {
  ::std::error_code ec;
  Write(idx, subidx, value, ec);
  if (ec) throw_sdo_error(0, idx, subidx, ec, "Write");
}

void Device::Write(uint16_t idx, uint8_t subidx, const char* value,
                   ::std::error_code& ec) {
  // A null string writes zero bytes, and strlen leaves the terminating NUL out of the stored
  // value.
  ec = WriteBytes(idx, subidx, co_type::VISIBLE_STRING, true,
                  reinterpret_cast<const uint8_t*>(value),
                  value ? ::std::strlen(value) : 0);
}

void Device::Write(uint16_t idx, uint8_t subidx, const void* p,
                   ::std::size_t n) {
  ::std::error_code ec;
  Write(idx, subidx, p, n, ec);
  if (ec) throw_sdo_error(0, idx, subidx, ec, "Write");
}

void Device::Write(uint16_t idx, uint8_t subidx, const void* p,
                   ::std::size_t n, ::std::error_code& ec) {
  // Raw bytes count as OCTET_STRING with byte_string set, so they are accepted by any byte-string
  // sub-object.
  ec = WriteBytes(idx, subidx, co_type::OCTET_STRING, true,
                  static_cast<const uint8_t*>(p), n);
}

::std::error_code Device::OnDictionaryCheck(uint16_t, uint8_t, const uint8_t*,
                                            ::std::size_t) noexcept {
  // By default every write that reaches this check is accepted.
  return {};
}

void Device::OnDictionaryWrite(uint16_t, uint8_t) noexcept {}

::std::error_code Device::ReadBytes(uint16_t idx, uint8_t subidx,
                                    uint16_t type, bool byte_string,
                                    ::std::vector<uint8_t>& out) const {
  OptionalLock lock(mutex_);
  if (!od_.has_object(idx)) return SdoErrc::NO_OBJ;
  const co::SubObject* sub = od_.find(idx, subidx);
  if (!sub) return SdoErrc::NO_SUB;
  if (!types_match(type, byte_string, sub->type)) return SdoErrc::TYPE_LEN;
  return od_.read(idx, subidx, out);
}

::std::error_code Device::WriteBytes(uint16_t idx, uint8_t subidx,
                                     uint16_t type, bool byte_string,
                                     const uint8_t* p, ::std::size_t n) {
  // When a null pointer is passed, it is replaced by a pointer to this byte with length 0, so
  // od_.write never receives a null pointer.
  static const uint8_t empty = 0;
  OptionalLock lock(mutex_);
  if (!od_.has_object(idx)) return SdoErrc::NO_OBJ;
  const co::SubObject* sub = od_.find(idx, subidx);
  if (!sub) return SdoErrc::NO_SUB;
  if (!types_match(type, byte_string, sub->type)) return SdoErrc::TYPE_LEN;
  // This runs after the type check, so a null value aimed at a missing object still reports
  // NO_OBJ.
  if (!p) {
    p = &empty;
    n = 0;
  }
  if (!co::is_writable(sub->access)) return SdoErrc::NO_WRITE;
  if (auto ec = OnDictionaryCheck(idx, subidx, p, n)) return ec;
  if (auto ec = od_.write(idx, subidx, p, n)) return ec;
  // Runs only after the value has been stored; a failed check or store returns before this point.
  OnDictionaryWrite(idx, subidx);
  return {};
}

}  // namespace canopen
}  // namespace lely
