// A small DER writer and a bounded reader for the key codecs that build their
// encodings by hand (EC GOST and GOST R 34.10-94 keys and parameters).
#pragma once

#include <cstring>
#include <vector>

#include "core/asn1_frame.hpp"
#include "core/bn.hpp"
#include "core/obj.hpp"
#include "core/osrand.hpp"

namespace vorna::der_lite {

// An encoding being built; wiped when released, since private numbers pass
// through it.
struct Der {
  std::vector<unsigned char> v;
  Der() = default;
  Der(const Der&) = delete;
  Der& operator=(const Der&) = delete;
  ~Der() {
    if (!v.empty()) secure_zero(v.data(), v.size());
  }
  void append(const Der& o) { v.insert(v.end(), o.v.begin(), o.v.end()); }
};

inline void put_len(std::vector<unsigned char>& v, size_t n) {
  if (n < 0x80) {
    v.push_back(static_cast<unsigned char>(n));
    return;
  }
  unsigned char b[8];
  int k = 0;
  for (size_t m = n; m != 0; m >>= 8) b[k++] = static_cast<unsigned char>(m);
  v.push_back(static_cast<unsigned char>(0x80 | k));
  while (k > 0) v.push_back(b[--k]);
}

inline void put_tlv(Der& d, unsigned char tag, const unsigned char* c, size_t n) {
  d.v.push_back(tag);
  put_len(d.v, n);
  if (n != 0) d.v.insert(d.v.end(), c, c + n);
}

inline void wrap(Der& out, unsigned char tag, const Der& content) {
  put_tlv(out, tag, content.v.data(), content.v.size());
}

// A minimal non-negative INTEGER of a; a masked number goes out from a wiped
// clear copy, never with its masked digits. False when memory is short.
inline bool put_integer(Der& d, const BIGNUM* a) {
  BnOsslPtr b(bn_to_openssl(a, true));
  if (b == nullptr) return false;
  const int n = (::BN_num_bits(b.get()) + 7) / 8;
  std::vector<unsigned char> c(static_cast<size_t>(n) + 1, 0);
  ::BN_bn2bin(b.get(), c.data() + 1);
  const bool pad = n == 0 || (c[1] & 0x80) != 0;
  put_tlv(d, 0x02, c.data() + (pad ? 0 : 1), static_cast<size_t>(n) + (pad ? 1 : 0));
  secure_zero(c.data(), c.size());
  return true;
}

inline bool put_oid(Der& d, int nid) {
  if (nid == 0) return false;
  const ASN1_OBJECT* o = OBJ_nid2obj(nid);
  if (o == nullptr || o->length <= 0 || o->data == nullptr) return false;
  put_tlv(d, 0x06, o->data, static_cast<size_t>(o->length));
  return true;
}

// Copies the encoding out by the writers' convention.
inline int emit(const Der& d, unsigned char** out) {
  const int n = static_cast<int>(d.v.size());
  if (out != nullptr && *out != nullptr) {
    std::memcpy(*out, d.v.data(), d.v.size());
    *out += n;
  }
  return n;
}

// A cursor over DER input that never reads past its end.
struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  bool more() const { return p < end; }
  int peek() const { return p < end ? *p : -1; }
  // One definite element of universal tag byte `tag`: its content.
  bool get(unsigned char tag, const unsigned char** c, long* n) {
    Asn1Header h;
    const long avail = static_cast<long>(end - p);
    if (avail < 2 || *p != tag || !asn1_read_header(p, avail, &h) || h.indefinite) return false;
    if (h.length > avail - h.hlen) return false;
    *c = p + h.hlen;
    *n = h.length;
    p += h.hlen + h.length;
    return true;
  }
  bool sub(unsigned char tag, Reader* r) {
    const unsigned char* c;
    long n;
    if (!get(tag, &c, &n)) return false;
    *r = Reader{c, c + n};
    return true;
  }
};

// Numbers above this many content bytes are refused before any arithmetic.
inline constexpr long kMaxIntBytes = 1024;

}  // namespace vorna::der_lite
