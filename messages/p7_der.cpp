/*
 * Gives the codecs INTEGER helpers over libcrypto and a reader that turns an OCTET STRING of
 * either form into one contiguous value. The INTEGER helpers that call libcrypto directly drop the
 * errors it queued, so a failure shows only in the result. A constructed string is read in two
 * steps: a recursive walk records where each primitive chunk lies in the input and adds up the
 * lengths, then one buffer is allocated and filled in order.
 */
#include "messages/p7_der.hpp"

#include <vector>

#include "core/asn1_lib.hpp"

namespace vorna::p7der {

int i2d_integer(const ::ASN1_INTEGER* a, unsigned char** pp) {
  if (a == nullptr) return -1;
  ::ERR_set_mark();
  // A pointer to NULL is passed on as NULL, so libcrypto only measures; given the pointer itself
  // it would allocate a buffer.
  const int n = ::i2d_ASN1_INTEGER(a, out(pp));
  ::ERR_pop_to_mark();
  return n;
}

::ASN1_INTEGER* d2i_integer(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  return d2i_ASN1_INTEGER_as_read(a, pp, length);
}

::ASN1_INTEGER* integer_zero() {
  ::ERR_set_mark();
  ::ASN1_INTEGER* i = ::ASN1_INTEGER_new();
  if (i != nullptr && ::ASN1_INTEGER_set(i, 0) != 1) {
    ::ASN1_INTEGER_free(i);
    i = nullptr;
  }
  ::ERR_pop_to_mark();
  return i;
}

long integer_value(const ::ASN1_INTEGER* a) {
  if (a == nullptr) return -1;
  ::ERR_set_mark();
  const long v = ::ASN1_INTEGER_get(a);
  ::ERR_pop_to_mark();
  return v;
}

::ASN1_STRING* new_octets() { return ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING); }

namespace {

// Collects the contents of the primitive chunks of a constructed OCTET STRING
// whose content runs from p to end (or to its end-of-contents marker).
bool chunks(const unsigned char*& p, const unsigned char* end, bool indefinite, int depth,
            std::vector<std::pair<const unsigned char*, long>>& out, long* total) {
  // Nesting comes from the input, so the cap bounds the recursion.
  if (depth > ASN1_MAX_NESTING) return false;
  while (p < end) {
    if (indefinite && end - p >= 2 && p[0] == 0 && p[1] == 0) {
      p += 2;
      return true;
    }
    Asn1Header h;
    if (!asn1_read_header(p, end - p, &h) || h.tag != V_ASN1_OCTET_STRING || h.cls != V_ASN1_UNIVERSAL)
      return false;
    const unsigned char* c = p + h.hlen;
    if (!h.indefinite && h.length > end - c) return false;
    if (!h.constructed) {
      // ASN1_STRING_set takes an int length, so the sum must stay within INT_MAX.
      if (h.length > INT_MAX - *total) return false;
      out.emplace_back(c, h.length);
      *total += h.length;
      p = c + h.length;
      continue;
    }
    // An indefinite chunk does not state its end, so it gets the parent's limit and must stop at
    // its own marker.
    const unsigned char* sub_end = h.indefinite ? end : c + h.length;
    p = c;
    if (!chunks(p, sub_end, h.indefinite, depth + 1, out, total)) return false;
    if (!h.indefinite && p != sub_end) return false;
  }
  // Reaching the end completes definite content, but means a missing marker for the indefinite
  // form.
  return !indefinite;
}

}  // namespace

::ASN1_STRING* d2i_octets(::ASN1_STRING** a, const unsigned char** pp, long length, int tag, int cls) {
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  Asn1Header h;
  if (start == nullptr || !asn1_read_header(start, length, &h) || h.tag != tag || h.cls != cls) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_TAG, start, start);
    return nullptr;
  }
  if (!h.constructed) return d2i_ASN1_bytes(a, pp, length, tag, cls, V_ASN1_OCTET_STRING);
  const unsigned char* c = start + h.hlen;
  if (!h.indefinite && h.length > length - h.hlen) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_ASN1_LENGTH_MISMATCH, start, c);
    return nullptr;
  }
  std::vector<std::pair<const unsigned char*, long>> parts;
  long total = 0;
  const unsigned char* end = h.indefinite ? start + length : c + h.length;
  const unsigned char* p = c;
  bool ok;
  try {
    ok = chunks(p, end, h.indefinite, 1, parts, &total) && (h.indefinite || p == end);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_NESTED_ASN1_ERROR, start, p);
    return nullptr;
  }
  ::ASN1_STRING* s = new_octets();
  // With NULL data this only reserves the bytes: chunks 04 02 AA BB and 04 01 CC give total 3,
  // filled below as AA BB CC.
  if (s == nullptr || ::ASN1_STRING_set(s, nullptr, static_cast<int>(total)) == 0) {
    vorna::ASN1_STRING_free(s);
    ::ERR_clear_error();
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ERR_R_MALLOC_FAILURE, start, c);
    return nullptr;
  }
  unsigned char* w = ::ASN1_STRING_data(s);
  for (const auto& [q, n] : parts) {
    std::memcpy(w, q, static_cast<size_t>(n));
    w += n;
  }
  // The old value goes only now, so a failed constructed read leaves *a as it was.
  if (a != nullptr) {
    vorna::ASN1_STRING_free(*a);
    *a = s;
  }
  *pp = p;
  return s;
}

int i2d_octets(const ::ASN1_STRING* a, unsigned char** pp) {
  if (a == nullptr) return -1;
  return i2d_ASN1_bytes(a, pp, V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL);
}

}  // namespace vorna::p7der
