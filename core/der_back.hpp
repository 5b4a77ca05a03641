// A DER writer that fills a buffer from its end towards its start. Content
// goes in before its header, so each header is written when its length is
// already known and no part of a record is measured or visited twice. The
// writer keeps nothing between calls: every encoding reads the record's
// fields as they are.
//
// Once something does not fit, or a part cannot be written, the writer stays
// failed and writes nothing more; the caller then takes its measuring encoder,
// which gives the same bytes (or the same failure) the slower way.
#pragma once

#include <climits>
#include <cstring>

#include "core/asn1_type.hpp"
#include "core/x509_algor.hpp"

namespace vorna {

// Copies n bytes between buffers that do not overlap. Most parts of a
// certificate are a few dozen bytes long: those are moved in at most four
// overlapping 16-byte words rather than through a call.
inline void der_copy(unsigned char* q, const unsigned char* d, size_t n) {
  if (n >= 16 && n <= 64) {
    unsigned char a[16], b[16];
    if (n > 32) {
      unsigned char c[16], e[16];
      std::memcpy(c, d + 16, 16);
      std::memcpy(e, d + n - 32, 16);
      std::memcpy(q + 16, c, 16);
      std::memcpy(q + n - 32, e, 16);
    }
    std::memcpy(a, d, 16);
    std::memcpy(b, d + n - 16, 16);
    std::memcpy(q, a, 16);
    std::memcpy(q + n - 16, b, 16);
  } else if (n >= 8 && n < 16) {
    unsigned char a[8], b[8];
    std::memcpy(a, d, 8);
    std::memcpy(b, d + n - 8, 8);
    std::memcpy(q, a, 8);
    std::memcpy(q + n - 8, b, 8);
  } else if (n >= 4 && n < 8) {
    unsigned char a[4], b[4];
    std::memcpy(a, d, 4);
    std::memcpy(b, d + n - 4, 4);
    std::memcpy(q, a, 4);
    std::memcpy(q + n - 4, b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) q[i] = d[i];
  } else {
    std::memcpy(q, d, n);
  }
}

// The content of an INTEGER or ENUMERATED as libcrypto writes it from a
// magnitude (V_ASN1_NEG_* types hold a negative value): *pad is 1 when the
// pad octet *pb goes before the magnitude (negated for a negative value).
// False for a NULL string or an unusable length.
inline bool der_integer_form(const ::ASN1_STRING* a, int* pad, unsigned char* pb) {
  if (a == nullptr || a->length < 0 || a->length > INT_MAX / 2) return false;
  const bool neg = (a->type & 0x100) != 0;  // V_ASN1_NEG_INTEGER, V_ASN1_NEG_ENUMERATED
  const int blen = a->length;
  const unsigned char* b = a->data;
  *pad = 0;
  *pb = 0;
  if (blen == 0) {
    *pad = 1;
  } else if (!neg) {
    if (b[0] > 127) *pad = 1;
  } else {
    *pb = 0xFF;
    if (b[0] > 128) {
      *pad = 1;
    } else if (b[0] == 128) {
      unsigned char rest = 0;
      for (int i = 1; i < blen; ++i) rest |= b[i];
      *pb = rest != 0 ? 0xFF : 0;
      *pad = *pb & 1;
    }
  }
  return true;
}

// Writes the content octets of der_integer_form at p (pad + length bytes).
inline void der_integer_content(const ::ASN1_STRING* a, int pad, unsigned char pb, unsigned char* p) {
  const int blen = a->length;
  const unsigned char* b = a->data;
  if (pad) *p++ = pb;
  if (blen <= 0) return;
  if ((a->type & 0x100) == 0) {
    der_copy(p, b, static_cast<size_t>(blen));
  } else {
    unsigned carry = 1;
    for (int i = blen - 1; i >= 0; --i) {
      const unsigned v = static_cast<unsigned char>(~b[i]) + carry;
      p[i] = static_cast<unsigned char>(v);
      carry = v >> 8;
    }
  }
}

// The bytes of a BIT STRING as libcrypto writes them: *len data octets and
// *bits unused bits, from the string's flags or, when they hold none, from
// the trailing zero octets and bits. False for a NULL string or an unusable
// length.
inline bool der_bit_string_form(const ::ASN1_STRING* a, int* len, int* bits) {
  if (a == nullptr || a->length < 0 || a->length > INT_MAX / 2) return false;
  *len = a->length;
  *bits = 0;
  if ((a->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0) {
    *bits = static_cast<int>(a->flags & 0x07);
  } else {
    while (*len > 0 && a->data[*len - 1] == 0) --*len;
    if (*len > 0) {
      const unsigned char last = a->data[*len - 1];
      while (*bits < 7 && ((last >> *bits) & 1) == 0) ++*bits;
    }
  }
  return true;
}

// Writes the content octets of der_bit_string_form at p (1 + len bytes).
inline void der_bit_string_content(const ::ASN1_STRING* a, int len, int bits, unsigned char* p) {
  *p++ = static_cast<unsigned char>(bits);
  if (len > 0) {
    der_copy(p, a->data, static_cast<size_t>(len));
    p[len - 1] &= static_cast<unsigned char>(0xFF << bits);
  }
}

class DerBack {
 public:
  DerBack(unsigned char* begin, unsigned char* end) : begin_(begin), end_(end), p_(end) {}

  bool ok() const { return ok_; }
  // Marks the writer failed: from now on nothing more fits.
  void fail() {
    ok_ = false;
    begin_ = p_;
  }
  // The bytes written so far: [data(), data() + size()).
  const unsigned char* data() const { return p_; }
  long size() const { return end_ - p_; }
  // The current front; what was written after a mark is mark - data() long.
  const unsigned char* mark() const { return p_; }

  // Each writer below reads the front once, writes its bytes and then moves
  // the front, so the front stays in a register from one part to the next.
  void bytes(const unsigned char* d, long n) {
    unsigned char* p = p_;
    if (n < 0 || n > p - begin_) return fail();
    p -= n;
    der_copy(p, d, static_cast<size_t>(n));
    p_ = p;
  }

  // Identifier and definite length of a content of the given length.
  void header(unsigned char tag, long content) {
    unsigned char* p = p_;
    if (content < 0x80) {
      if (content < 0 || p - begin_ < 2) return fail();
      p -= 2;
      p[0] = tag;
      p[1] = static_cast<unsigned char>(content);
      p_ = p;
      return;
    }
    int n = 0;
    for (long l = content; l > 0; l >>= 8) ++n;
    if (p - begin_ < 2 + n) return fail();
    p -= 2 + n;
    p[0] = tag;
    p[1] = static_cast<unsigned char>(0x80 | n);
    for (int i = n + 1; i >= 2; --i, content >>= 8) p[i] = static_cast<unsigned char>(content);
    p_ = p;
  }

  // n bytes filled by fill(p), p their start.
  template <class Fill>
  void fill(long n, Fill&& fill) {
    unsigned char* p = p_;
    if (n < 0 || n > p - begin_) return fail();
    p -= n;
    fill(p);
    p_ = p;
  }

  // An INTEGER (or a tagged one) as der_integer writes it; NULL fails.
  void integer(const ::ASN1_STRING* a, unsigned char tag = 0x02) {
    int pad;
    unsigned char pb;
    if (!der_integer_form(a, &pad, &pb)) return fail();
    fill(a->length + pad, [&](unsigned char* p) { der_integer_content(a, pad, pb, p); });
    header(tag, a->length + pad);
  }

  // A BIT STRING (or a tagged one) as der_bit_string writes it; NULL fails.
  void bit_string(const ::ASN1_STRING* a, unsigned char tag = 0x03) {
    int len, bits;
    if (!der_bit_string_form(a, &len, &bits)) return fail();
    fill(len + 1, [&](unsigned char* p) { der_bit_string_content(a, len, bits, p); });
    header(tag, len + 1);
  }

  // Wraps everything written after mark in a header.
  void wrap(unsigned char tag, const unsigned char* mark) { header(tag, mark - p_); }

  // A small part through a measuring encoder: enc(NULL) gives its length,
  // enc(&q) writes it forward at q and advances q.
  template <class Enc>
  void part(Enc&& enc) {
    const int n = enc(nullptr);
    unsigned char* p = p_;
    if (n < 0 || n > p - begin_) return fail();
    p -= n;
    unsigned char* q = p;
    if (n > 0 && (enc(&q) != n || q != p + n)) return fail();
    p_ = p;
  }

  // 06 len content; a NULL object or one without identifier fails.
  void object(const ASN1_OBJECT* o) {
    if (o == nullptr || o->data == nullptr || o->length <= 0) return fail();
    bytes(o->data, o->length);
    header(0x06, o->length);
  }

  // An ASN1_TYPE as i2d_ASN1_TYPE writes it: NULL and the element types
  // here, the others through it.
  void type(const ASN1_TYPE* t) {
    switch (t->type) {
      case V_ASN1_NULL: {
        static const unsigned char kNull[2] = {V_ASN1_NULL, 0};
        return bytes(kNull, 2);
      }
      case V_ASN1_SEQUENCE:
      case V_ASN1_SET:
      case V_ASN1_OTHER: {
        const ::ASN1_STRING* s = t->value.asn1_string;
        if (s == nullptr || s->length <= 0) return fail();
        return bytes(s->data, s->length);
      }
      default:
        return part([t](unsigned char** pp) { return i2d_ASN1_TYPE(t, pp); });
    }
  }

  // An AlgorithmIdentifier as i2d_X509_ALGOR writes it; NULL fails.
  void algor(const X509_ALGOR* a, int depth = 0) {
    if (a == nullptr || depth > ASN1_MAX_NESTING) return fail();
    const unsigned char* m = mark();
    if (a->parameter != nullptr)
      type(a->parameter);
    else if (a->nested != nullptr)
      algor(a->nested, depth + 1);
    object(a->algorithm);
    wrap(0x30, m);
  }

 private:
  unsigned char* begin_;
  unsigned char* end_;
  unsigned char* p_;
  bool ok_ = true;
};

}  // namespace vorna
