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

#include <cstring>

#include "core/asn1_type.hpp"
#include "core/x509_algor.hpp"

namespace vorna {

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
    copy(p, d, static_cast<size_t>(n));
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

  // An AlgorithmIdentifier as i2d_X509_ALGOR writes it; NULL fails.
  void algor(const X509_ALGOR* a, int depth = 0) {
    if (a == nullptr || depth > ASN1_MAX_NESTING) return fail();
    const unsigned char* m = mark();
    if (a->parameter != nullptr)
      part([a](unsigned char** pp) { return i2d_ASN1_TYPE(a->parameter, pp); });
    else if (a->nested != nullptr)
      algor(a->nested, depth + 1);
    object(a->algorithm);
    wrap(0x30, m);
  }

 private:
  // Most parts are a few bytes long: those are moved in at most two
  // overlapping words each way rather than through a call.
  static void copy(unsigned char* q, const unsigned char* d, size_t n) {
    if (n >= 8 && n <= 16) {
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
    } else if (n <= 32) {
      unsigned char a[16], b[16];
      std::memcpy(a, d, 16);
      std::memcpy(b, d + n - 16, 16);
      std::memcpy(q, a, 16);
      std::memcpy(q + n - 16, b, 16);
    } else {
      std::memcpy(q, d, n);
    }
  }

  unsigned char* begin_;
  unsigned char* end_;
  unsigned char* p_;
  bool ok_ = true;
};

}  // namespace vorna
