// Opaque-CDR sertype and serdata for Cyclone DDS.
#include "dds_cdr_sertype.hpp"

#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/q_radmin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace rclcpp::detail::dds
{
namespace
{

// Adds nothing to ddsi_sertype; its behaviour comes entirely from kSertypeOps and kSerdataOps.
struct CdrSertype : ddsi_sertype
{
};

// One sample's payload, padded with zeros to a multiple of four bytes (DDSI
// may read up to that boundary when it sends).
struct CdrSerdata : ddsi_serdata
{
  // The padded length, which get_size reports and to_sample copies; the unpadded payload length is
  // not kept.
  std::uint32_t size = 0;
  std::unique_ptr<std::uint8_t[]> data;

  void resize(std::size_t payload_size)
  {
    // Rounds up to a multiple of four: 5 becomes 8, 8 stays 8, and 0 stays 0 with data left null.
    const std::size_t padded = (payload_size + 3) & ~static_cast<std::size_t>(3);
    data.reset(padded ? new std::uint8_t[padded] : nullptr);
    if (padded > payload_size) {
      std::memset(data.get() + payload_size, 0, padded - payload_size);
    }
    size = static_cast<std::uint32_t>(padded);
  }
};

// Holds because every serdata with these ops is made by new_serdata as a CdrSerdata.
const CdrSerdata * cast(const ddsi_serdata * d)
{
  return static_cast<const CdrSerdata *>(d);
}

CdrSerdata * new_serdata(const ddsi_sertype * type, ddsi_serdata_kind kind)
{
  auto * d = new CdrSerdata();
  ddsi_serdata_init(d, type, kind);
  return d;
}

// --- serdata operations ----------------------------------------------------

bool serdata_eqkey(const ddsi_serdata *, const ddsi_serdata *)
{
  // Every sample compares equal by key, so all samples share one instance.
  return true;  // keyless: one instance
}

uint32_t serdata_size(const ddsi_serdata * d)
{
  return cast(d)->size;
}

// Runs `make` and turns an allocation failure into the null result that DDS
// expects (no exception may cross into the C library).
template<typename Make>
ddsi_serdata * guarded(Make make)
{
  try {
    return make();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

ddsi_serdata * copy_fragments(
  const ddsi_sertype * type, ddsi_serdata_kind kind, const nn_rdata * fragchain, size_t size)
{
  // The unique_ptr frees the serdata if resize throws bad_alloc, which guarded then turns into
  // null.
  std::unique_ptr<CdrSerdata> d(new_serdata(type, kind));
  d->resize(size);
  // Fragments may overlap; copy each byte once, in order.
  std::uint32_t copied = 0;
  for (const nn_rdata * frag = fragchain; frag != nullptr; frag = frag->nextfrag) {
    // A fragment that ends within the bytes already copied adds nothing and is skipped.
    if (frag->maxp1 <= copied) {
      continue;
    }
    // Clamped to size, so fragment bytes beyond the sample are ignored.
    const std::uint32_t end = std::min<std::uint32_t>(frag->maxp1, static_cast<std::uint32_t>(size));
    if (end <= copied || frag->min > copied) {
      break;  // a gap: cannot happen for a complete sample
    }
    const unsigned char * payload = NN_RMSG_PAYLOADOFF(frag->rmsg, NN_RDATA_PAYLOAD_OFF(frag));
    // The fragment's payload starts at byte frag->min, so copied - frag->min skips its part
    // already copied; for example, with copied 100 and a fragment spanning 80 to 200, bytes 100 to
    // 199 come from payload offset 20.
    std::memcpy(d->data.get() + copied, payload + (copied - frag->min), end - copied);
    copied = end;
  }
  return d.release();
}

ddsi_serdata * serdata_from_ser(
  const ddsi_sertype * type, ddsi_serdata_kind kind, const nn_rdata * fragchain, size_t size)
{
  return guarded([&] {return copy_fragments(type, kind, fragchain, size);});
}

ddsi_serdata * copy_iov(
  const ddsi_sertype * type, ddsi_serdata_kind kind, ddsrt_msg_iovlen_t niov,
  const ddsrt_iovec_t * iov, size_t size)
{
  std::unique_ptr<CdrSerdata> d(new_serdata(type, kind));
  d->resize(size);
  std::size_t offset = 0;
  // Copies at most size bytes in total and cuts the last vector short where it crosses size.
  for (ddsrt_msg_iovlen_t i = 0; i < niov && offset < size; ++i) {
    const std::size_t n = std::min<std::size_t>(iov[i].iov_len, size - offset);
    std::memcpy(d->data.get() + offset, iov[i].iov_base, n);
    offset += n;
  }
  return d.release();
}

ddsi_serdata * serdata_from_ser_iov(
  const ddsi_sertype * type, ddsi_serdata_kind kind, ddsrt_msg_iovlen_t niov,
  const ddsrt_iovec_t * iov, size_t size)
{
  return guarded([&] {return copy_iov(type, kind, niov, iov, size);});
}

// Keyless, so the key hash is ignored and the serdata carries no payload.
ddsi_serdata * serdata_from_keyhash(const ddsi_sertype * type, const ddsi_keyhash *)
{
  return guarded([&] {return new_serdata(type, SDK_KEY);});
}

ddsi_serdata * serdata_from_sample(
  const ddsi_sertype * type, ddsi_serdata_kind kind, const void * sample)
{
  return guarded([&] {
        std::unique_ptr<CdrSerdata> d(new_serdata(type, kind));
        // Only data samples carry bytes; a key-only serdata keeps size 0.
        if (kind == SDK_DATA) {
          // On the writing side the sample is a CdrView over the caller's bytes, which are copied
          // here; reading fills a CdrSample instead.
          const auto * view = static_cast<const CdrView *>(sample);
          d->resize(view->size);
          if (view->size != 0) {
            std::memcpy(d->data.get(), view->data, view->size);
          }
        }
        return d.release();
      });
}

ddsi_serdata * serdata_to_untyped(const ddsi_serdata * d)
{
  return guarded([&] {
        // An untyped serdata is a key-only serdata with no payload and a null type.
        CdrSerdata * untyped = new_serdata(d->type, SDK_KEY);
        untyped->type = nullptr;
        return untyped;
      });
}

void serdata_to_ser(const ddsi_serdata * d, size_t off, size_t sz, void * buf)
{
  if (sz != 0) {
    std::memcpy(buf, cast(d)->data.get() + off, sz);
  }
}

// Lends a pointer into the serdata's own buffer and takes a reference so the buffer stays alive
// until to_ser_unref drops it.
ddsi_serdata * serdata_to_ser_ref(const ddsi_serdata * d, size_t off, size_t sz, ddsrt_iovec_t * ref)
{
  ref->iov_base = cast(d)->data.get() + off;
  // Narrowed to DDS's iovec length type.
  ref->iov_len = static_cast<ddsrt_iov_len_t>(sz);
  return ddsi_serdata_ref(d);
}

void serdata_to_ser_unref(ddsi_serdata * d, const ddsrt_iovec_t *)
{
  ddsi_serdata_unref(d);
}

bool serdata_to_sample(const ddsi_serdata * d, void * sample, void **, void *)
{
  auto * out = static_cast<CdrSample *>(sample);
  const CdrSerdata * in = cast(d);
  // Key-only and other non-data serdata produce an empty byte vector.
  if (d->kind != SDK_DATA) {
    out->bytes.clear();
    return true;
  }
  try {
    // Copies the padded size, so up to three trailing zero bytes reach the reader.
    out->bytes.assign(in->data.get(), in->data.get() + in->size);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

bool serdata_untyped_to_sample(const ddsi_sertype *, const ddsi_serdata *, void * sample, void **, void *)
{
  static_cast<CdrSample *>(sample)->bytes.clear();
  return true;
}

void serdata_free(ddsi_serdata * d)
{
  // Pairs with the new in new_serdata.
  delete static_cast<CdrSerdata *>(d);
}

size_t serdata_print(const ddsi_sertype *, const ddsi_serdata * d, char * buf, size_t size)
{
  // Returns the untruncated length that snprintf reports; a negative result from snprintf becomes
  // 0.
  const int n = std::snprintf(buf, size, "<%u bytes of CDR>", static_cast<unsigned>(cast(d)->size));
  return n < 0 ? 0 : static_cast<size_t>(n);
}

void serdata_get_keyhash(const ddsi_serdata *, ddsi_keyhash * buf, bool)
{
  std::memset(buf, 0, sizeof(*buf));
}

// Built once during static initialisation; value-initialisation leaves every op not set here null.
const ddsi_serdata_ops kSerdataOps = [] {
    ddsi_serdata_ops ops{};
    ops.eqkey = serdata_eqkey;
    ops.get_size = serdata_size;
    ops.from_ser = serdata_from_ser;
    ops.from_ser_iov = serdata_from_ser_iov;
    ops.from_keyhash = serdata_from_keyhash;
    ops.from_sample = serdata_from_sample;
    ops.to_ser = serdata_to_ser;
    ops.to_ser_ref = serdata_to_ser_ref;
    ops.to_ser_unref = serdata_to_ser_unref;
    ops.to_sample = serdata_to_sample;
    ops.to_untyped = serdata_to_untyped;
    ops.untyped_to_sample = serdata_untyped_to_sample;
    ops.free = serdata_free;
    ops.print = serdata_print;
    ops.get_keyhash = serdata_get_keyhash;
    return ops;
  }();

// --- sertype operations ----------------------------------------------------

void sertype_free(ddsi_sertype * type)
{
  ddsi_sertype_fini(type);
  delete static_cast<CdrSertype *>(type);
}

void sertype_zero_samples(const ddsi_sertype *, void * samples, size_t count)
{
  auto * array = static_cast<CdrSample *>(samples);
  for (size_t i = 0; i < count; ++i) {
    array[i].bytes.clear();
  }
}

// Sample arrays are only allocated by DDS for loans, which this transport
// does not use; they are new[]-arrays of CdrSample all the same.
void sertype_realloc_samples(void ** ptrs, const ddsi_sertype *, void * old, size_t oldcount, size_t count)
{
  // Moves the first min(oldcount, count) samples, default-constructs the rest and frees the old
  // array; for example, growing from 2 to 5 keeps two samples and adds three empty ones.
  auto * fresh = new CdrSample[count];
  auto * previous = static_cast<CdrSample *>(old);
  for (size_t i = 0; i < std::min(oldcount, count); ++i) {
    fresh[i] = std::move(previous[i]);
  }
  delete[] previous;
  for (size_t i = 0; i < count; ++i) {
    ptrs[i] = &fresh[i];
  }
}

void sertype_free_samples(const ddsi_sertype *, void ** ptrs, size_t count, dds_free_op_t op)
{
  // Returning on zero keeps ptrs[0] from being read.
  if (count == 0) {
    return;
  }
  // With the all bit set, ptrs[0] is taken as the start of one new[] array of CdrSample, the
  // layout sertype_realloc_samples builds.
  if (op & DDS_FREE_ALL_BIT) {
    delete[] static_cast<CdrSample *>(ptrs[0]);
  } else if (op & DDS_FREE_CONTENTS_BIT) {
    for (size_t i = 0; i < count; ++i) {
      static_cast<CdrSample *>(ptrs[i])->bytes.clear();
    }
  }
}

// Every instance of this sertype compares equal, and a constant hash of 0 is consistent with that.
bool sertype_equal(const ddsi_sertype *, const ddsi_sertype *)
{
  return true;  // same name and operations: same type
}

uint32_t sertype_hash(const ddsi_sertype *)
{
  return 0;
}

size_t sertype_serialized_size(const ddsi_sertype *, const void * sample)
{
  return static_cast<const CdrView *>(sample)->size;
}

bool sertype_serialize_into(const ddsi_sertype *, const void * sample, void * dst, size_t dst_size)
{
  const auto * view = static_cast<const CdrView *>(sample);
  // Refuses a destination smaller than the view rather than writing past it.
  if (view->size > dst_size) {
    return false;
  }
  std::memcpy(dst, view->data, view->size);
  return true;
}

const ddsi_sertype_ops kSertypeOps = [] {
    ddsi_sertype_ops ops{};
    ops.version = ddsi_sertype_v0;
    ops.free = sertype_free;
    ops.zero_samples = sertype_zero_samples;
    ops.realloc_samples = sertype_realloc_samples;
    ops.free_samples = sertype_free_samples;
    ops.equal = sertype_equal;
    ops.hash = sertype_hash;
    ops.get_serialized_size = sertype_serialized_size;
    ops.serialize_into = sertype_serialize_into;
    return ops;
  }();

}  // namespace

ddsi_sertype * make_cdr_sertype(const std::string & dds_type_name)
{
  auto * type = new CdrSertype();
  // The sertype takes its name from dds_type_name and uses both operation tables; sertype_free
  // later releases it with fini and delete.
  ddsi_sertype_init(type, dds_type_name.c_str(), &kSertypeOps, &kSerdataOps, true);
  return type;
}

}  // namespace rclcpp::detail::dds
