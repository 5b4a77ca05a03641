/*
 * Reads BER headers by hand and builds on them a bounded cursor for structures, decoders and
 * encoders for strings and BOOLEAN, and scratch buffers for copies. asn1_read_header judges the
 * header alone, so open and asn1_element_length compare the content length with the bytes left
 * themselves. A D2iFrame is opened, advanced past each element while more() holds, then closed;
 * its first failure queues an error with the offset reached. The decoders move the caller's
 * pointer only on success, and the encoders just report a size when given no output.
 */
#include "core/asn1_frame.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/osrand.hpp"

namespace vorna {

namespace {

constexpr const char* kSrc = "asn1_frame";

// Open constructed levels of the calling thread, over every decoder.
thread_local int t_depth = 0;

}  // namespace

// On false, h may be partly filled and must not be used. On true, the content may still reach
// beyond max, because only the header octets are checked against it.
bool asn1_read_header(const unsigned char* p, long max, Asn1Header* h) {
  if (p == nullptr || max < 2) return false;
  long i = 0;
  const unsigned char first = p[i++];
  h->cls = first & 0xC0;
  h->constructed = (first & V_ASN1_CONSTRUCTED) != 0;
  int tag = first & 0x1F;
  if (tag == 0x1F) {
    tag = 0;
    for (;;) {
      if (i >= max) return false;
      const unsigned char b = p[i++];
      // Tested before the shift, so that seven more bits cannot overflow an int. The octets 0x81
      // 0x00 give (1 << 7) | 0 = 128.
      if (tag > (INT_MAX >> 7)) return false;
      tag = (tag << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
  }
  h->tag = tag;
  if (i >= max) return false;
  const unsigned char l = p[i++];
  h->indefinite = false;
  if (l < 0x80) {
    h->length = l;
  } else if (l == 0x80) {
    // Indefinite length needs nested elements and an end marker, so a primitive encoding cannot
    // have it.
    if (!h->constructed) return false;
    h->indefinite = true;
    h->length = 0;
  } else {
    const int n = l & 0x7F;
    // The length has to fit a long and its octets have to lie within max. For 0x82 0x01 0x00, n is
    // 2 and the length is 256.
    if (n > static_cast<int>(sizeof(long)) || i + n > max) return false;
    unsigned long v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | p[i++];
    if (v > static_cast<unsigned long>(LONG_MAX)) return false;
    h->length = static_cast<long>(v);
  }
  h->hlen = static_cast<int>(i);
  return true;
}

int asn1_object_size(int constructed, int len, int tag) { return ::ASN1_object_size(constructed, len, tag); }

void asn1_put_header(unsigned char** pp, int constructed, int len, int tag, int cls) {
  ::ASN1_put_object(pp, constructed != 0 ? 1 : 0, len, tag, cls);
}

void asn1_frame_error(int func, int reason, const unsigned char* start, const unsigned char* reached) {
  ERR_put_error(ERR_LIB_ASN1, func, reason, kSrc, 0);
  char addr[32];
  char off[32];
  std::snprintf(addr, sizeof addr, "%lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(start)));
  std::snprintf(off, sizeof off, "%ld", start != nullptr && reached != nullptr ? static_cast<long>(reached - start) : 0L);
  ERR_add_error_data(4, "address=", addr, " offset=", off);
}

// ---- Frame ----

D2iFrame::D2iFrame(int func, const unsigned char* const* pp, long length)
    : func_(func),
      start_(pp != nullptr ? *pp : nullptr),
      limit_(start_ != nullptr && length > 0 ? start_ + length : start_),
      p_(start_),
      end_(limit_) {}

D2iFrame::~D2iFrame() {
  // The level is given back here and not in close(), so a frame abandoned after a failure is
  // counted off too. The counter is per thread, so a frame has to be destroyed on the thread that
  // opened it.
  if (opened_) --t_depth;
}

bool D2iFrame::fail(int reason) {
  // Only the first failure is queued, so later ones that follow from it do not hide the cause or
  // its offset.
  if (!failed_) {
    failed_ = true;
    asn1_frame_error(func_, reason, start_, p_);
  }
  return false;
}

bool D2iFrame::open(int tag, int cls) {
  if (start_ == nullptr) return fail(ASN1_R_BAD_GET_ASN1_OBJECT_CALL);
  Asn1Header h;
  if (!asn1_read_header(p_, limit_ - p_, &h)) return fail(ASN1_R_BAD_GET_ASN1_OBJECT_CALL);
  if (!h.constructed || h.tag != tag || h.cls != cls) return fail(ASN1_R_EXPECTING_AN_ASN1_SEQUENCE);
  // Subtracting the header from the bytes left avoids the overflow that adding it to a huge length
  // could cause.
  if (!h.indefinite && h.length > (limit_ - p_) - h.hlen) return fail(ASN1_R_ASN1_LENGTH_MISMATCH);
  if (t_depth >= ASN1_MAX_NESTING) return fail(ASN1_R_BAD_GET_ASN1_OBJECT_CALL);
  ++t_depth;
  opened_ = true;
  p_ += h.hlen;
  indefinite_ = h.indefinite;
  // With indefinite length the end is not known yet, so the limit of the input serves until
  // close() finds the marker.
  end_ = indefinite_ ? limit_ : p_ + h.length;
  return true;
}

long D2iFrame::left() const { return static_cast<long>(end_ - p_); }

bool D2iFrame::more() const {
  if (p_ >= end_) return false;
  // Two zero octets end an indefinite-length structure. They are left unread here, since close()
  // consumes them.
  if (indefinite_ && end_ - p_ >= 2 && p_[0] == 0 && p_[1] == 0) return false;
  return true;
}

int D2iFrame::next_tag() const {
  Asn1Header h;
  // Gives -1 both at the end of the content and for an unreadable header.
  if (!more() || !asn1_read_header(p_, left(), &h)) return -1;
  return h.tag;
}

int D2iFrame::next_class() const {
  if (!more()) return -1;
  return p_[0] & 0xC0;
}

bool D2iFrame::advance(const unsigned char* q) {
  // An element decoder may neither step back nor pass the end of this frame, even if the input
  // goes on beyond it.
  if (q < p_ || q > end_) return fail(ASN1_R_ASN1_LENGTH_MISMATCH);
  p_ = q;
  return true;
}

bool D2iFrame::close() {
  if (indefinite_) {
    if (end_ - p_ < 2 || p_[0] != 0 || p_[1] != 0) return fail(ASN1_R_MISSING_ASN1_EOS);
    p_ += 2;
    // Pulling the end up to the position makes left() return 0 and more() false after closing.
    end_ = p_;
    return true;
  }
  if (p_ != end_) return fail(ASN1_R_ASN1_LENGTH_MISMATCH);
  return true;
}

// Returns the size of one whole element including its header, -1 when it is malformed or cut
// short, and -2 when too many indefinite levels are open.
long asn1_element_length(const unsigned char* p, long max) {
  // An explicit stack of open indefinite levels: no recursion on outside input.
  const unsigned char* const start = p;
  const unsigned char* const limit = p + max;
  int open = 0;
  do {
    Asn1Header h;
    if (!asn1_read_header(p, limit - p, &h)) return -1;
    p += h.hlen;
    if (h.indefinite) {
      if (++open > ASN1_MAX_NESTING) return -2;
      continue;
    }
    if (h.length > limit - p) return -1;
    // The last two tests accept only a literal 00 00 as end marker, not the longer 00 81 00. In 30
    // 80 05 00 00 00 the first header opens a level, the empty element passes, and the marker
    // closes the level, giving 6.
    if (open > 0 && h.tag == 0 && h.cls == 0 && !h.constructed && h.length == 0 && p[-2] == 0 && p[-1] == 0) {
      --open;
      continue;
    }
    p += h.length;
  } while (open > 0);
  return static_cast<long>(p - start);
}

// ---- Strings ----

::ASN1_STRING* d2i_ASN1_bytes(::ASN1_STRING** a, const unsigned char** pp, long length, int tag, int cls,
                              int type) {
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  Asn1Header h;
  if (start == nullptr || !asn1_read_header(start, length, &h)) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_GET_ASN1_OBJECT_CALL, start, start);
    return nullptr;
  }
  if (h.constructed || h.tag != tag || h.cls != cls) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_TAG, start, start);
    return nullptr;
  }
  if (h.length > length - h.hlen) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_ASN1_LENGTH_MISMATCH, start, start + h.hlen);
    return nullptr;
  }
  const unsigned char* c = start + h.hlen;
  long n = h.length;
  int unused = -1;
  if (type == V_ASN1_BIT_STRING) {
    // The first content octet of a BIT STRING counts the unused bits of the last byte, 0 to 7, and
    // must be 0 when no bytes follow.
    if (n < 1 || c[0] > 7 || (n == 1 && c[0] != 0)) {
      asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_ASN1_LENGTH_MISMATCH, start, c);
      return nullptr;
    }
    unused = c[0];
    ++c;
    --n;
  }
  // Leaves room in an int for the terminator that ASN1_STRING_set adds.
  if (n > INT_MAX - 1) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_ASN1_LENGTH_MISMATCH, start, c);
    return nullptr;
  }
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(type);
  if (s == nullptr || ::ASN1_STRING_set(s, c, static_cast<int>(n)) == 0) {
    vorna::ASN1_STRING_free(s);
    ::ERR_clear_error();
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ERR_R_MALLOC_FAILURE, start, c);
    return nullptr;
  }
  if (unused >= 0) {
    s->flags &= ~0x07L;
    // Stores the count in the low three flag bits, so that libcrypto writes it back instead of
    // working it out from trailing zero bits. Content 04 F0 gives one data byte and a count of 4.
    s->flags |= ASN1_STRING_FLAG_BITS_LEFT | unused;
  }
  if (a != nullptr) {
    // The old string goes only after the new one is complete, so a failed decode leaves the
    // caller's value in place.
    vorna::ASN1_STRING_free(*a);
    *a = s;
  }
  *pp = c + n;
  return s;
}

int i2d_ASN1_bytes(const ::ASN1_STRING* a, unsigned char** pp, int tag, int cls) {
  if (a == nullptr) return 0;
  // A negative tag asks for the string's own type; the negative-number types are internal to
  // libcrypto and map to the plain tag.
  if (tag < 0) tag = a->type == V_ASN1_NEG_INTEGER ? V_ASN1_INTEGER : a->type == V_ASN1_NEG_ENUMERATED ? V_ASN1_ENUMERATED : a->type;
  if (a->type == V_ASN1_BIT_STRING || a->type == V_ASN1_INTEGER || a->type == V_ASN1_NEG_INTEGER ||
      a->type == V_ASN1_ENUMERATED || a->type == V_ASN1_NEG_ENUMERATED) {
    // Their content octets are not the stored bytes: libcrypto writes them.
    if (tag >= 31) return -1;
    ::ERR_set_mark();
    // This first call only measures, so a value that cannot be encoded is refused before the
    // output is touched.
    int n = a->type == V_ASN1_BIT_STRING ? ::i2d_ASN1_BIT_STRING(const_cast<::ASN1_STRING*>(a), nullptr)
                                         : ::i2d_ASN1_INTEGER(const_cast<::ASN1_STRING*>(a), nullptr);
    if (n <= 0) {
      ::ERR_pop_to_mark();
      return -1;
    }
    if (pp != nullptr && *pp != nullptr) {
      unsigned char* out = *pp;
      if (a->type == V_ASN1_BIT_STRING)
        ::i2d_ASN1_BIT_STRING(const_cast<::ASN1_STRING*>(a), pp);
      else
        ::i2d_ASN1_INTEGER(const_cast<::ASN1_STRING*>(a), pp);
      // libcrypto wrote the universal tag and moved *pp, so the first octet is replaced through
      // the saved pointer: class 0x80 with tag 1 gives 0x81. This works because tags from 31 up,
      // which need more octets, were refused above.
      out[0] = static_cast<unsigned char>(cls | tag);
    }
    ::ERR_pop_to_mark();
    return n;
  }
  const int len = a->length;
  const int total = ::ASN1_object_size(0, len, tag);
  if (total < 0) return -1;
  if (pp == nullptr || *pp == nullptr) return total;
  ::ASN1_put_object(pp, 0, len, tag, cls);
  if (len > 0) std::memcpy(*pp, a->data, static_cast<size_t>(len));
  *pp += len;
  return total;
}

int i2d_ASN1_STRING_typed(const ::ASN1_STRING* a, unsigned char** pp) { return i2d_ASN1_bytes(a, pp, -1, V_ASN1_UNIVERSAL); }

::ASN1_STRING* d2i_ASN1_PRINTABLE(::ASN1_STRING** a, const unsigned char** pp, long length) {
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  Asn1Header h;
  if (start == nullptr || !asn1_read_header(start, length, &h)) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_GET_ASN1_OBJECT_CALL, start, start);
    return nullptr;
  }
  if (h.tag == V_ASN1_SEQUENCE || h.cls != V_ASN1_UNIVERSAL) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_TAG, start, start);
    return nullptr;
  }
  // Decoding advances a copy, so *pp stays put on failure.
  const unsigned char* q = start;
  ::ERR_set_mark();
  ::ASN1_STRING* s = ::d2i_ASN1_PRINTABLE(nullptr, &q, length);
  ::ERR_pop_to_mark();
  if (s == nullptr) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_TAG, start, start);
    return nullptr;
  }
  if (a != nullptr) {
    vorna::ASN1_STRING_free(*a);
    *a = s;
  }
  *pp = q;
  return s;
}

::ASN1_STRING* d2i_ASN1_OCTET_STRING(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, V_ASN1_OCTET_STRING);
}

// ---- BOOLEAN ----

int* d2i_ASN1_BOOLEAN(int* a, const unsigned char** pp, long length) {
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  Asn1Header h;
  if (start == nullptr || a == nullptr || !asn1_read_header(start, length, &h)) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BOOLEAN, ASN1_R_BAD_GET_ASN1_OBJECT_CALL, start, start);
    return nullptr;
  }
  if (h.constructed || h.tag != V_ASN1_BOOLEAN || h.cls != V_ASN1_UNIVERSAL) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BOOLEAN, ASN1_R_EXPECTING_A_BOOLEAN, start, start);
    return nullptr;
  }
  if (h.length != 1 || length - h.hlen < 1) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BOOLEAN, ASN1_R_BOOLEAN_IS_WRONG_LENGTH, start, start + h.hlen);
    return nullptr;
  }
  *a = start[h.hlen] != 0 ? 1 : 0;
  *pp = start + h.hlen + 1;
  return a;
}

int i2d_ASN1_BOOLEAN(int a, unsigned char** pp) {
  if (pp != nullptr && *pp != nullptr) {
    unsigned char* p = *pp;
    p[0] = V_ASN1_BOOLEAN;
    p[1] = 1;
    // DER requires 0xFF for true, while the decoder above takes any nonzero octet.
    p[2] = a != 0 ? 0xFF : 0x00;
    *pp += 3;
  }
  return 3;
}

// ---- Copies ----

unsigned char* asn1_dup_buffer(int n) {
  auto* buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  if (buf == nullptr) ERR_put_error(ERR_LIB_ASN1, ASN1_F_ASN1_DUP, ERR_R_MALLOC_FAILURE, kSrc, 0);
  return buf;
}

void asn1_dup_release(unsigned char* buf, int n) {
  // Wiped before release, as the copy may hold key material; n must be the size passed to
  // asn1_dup_buffer.
  secure_zero(buf, static_cast<size_t>(n));
  std::free(buf);
}

}  // namespace vorna
