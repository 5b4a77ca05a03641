// DER headers, reading one DER object from a stream, the wiping release of
// ASN.1 strings and the hexadecimal dump.
//
// libcrypto has functions of most of these names, which argument-dependent
// lookup finds too when an argument is a libcrypto type: call them as
// vorna::ASN1_d2i_bio, vorna::BIO_dump, vorna::ASN1_STRING_free.
#pragma once

#include <cstdio>
#include <type_traits>

#include "core/buf_mem.hpp"
#include "core/openssl.hpp"

namespace vorna {

// Library 13 and the codes used here.
inline constexpr int ERR_LIB_ASN1 = 13;
inline constexpr int ASN1_F_ASN1_D2I_BIO = 104;
inline constexpr int ASN1_F_ASN1_D2I_FP = 105;
inline constexpr int ASN1_F_ASN1_GET_OBJECT = 107;
inline constexpr int ASN1_R_HEADER_TOO_LONG = 127;
inline constexpr int ASN1_R_NOT_ENOUGH_DATA = 135;
inline constexpr int ASN1_R_TOO_LONG = 144;

// Bits of a header parse result.
inline constexpr int V_ASN1_CONSTRUCTED = 0x20;
inline constexpr int ASN1_HEADER_INDEFINITE = 0x01;
inline constexpr int ASN1_HEADER_EMPTY_SEQUENCE = 0x02;
inline constexpr int ASN1_HEADER_ERROR = 0x80;

// Parses the header at *pp, max bytes being available there. On success moves
// *pp past the header, stores the content length, tag number and class, and
// returns the constructed bit (0x20) or-ed with the indefinite bit (1); an
// empty definite SEQUENCE returns 2. The content must fit within max. On
// failure returns 0x80 with entries queued and *pp unchanged (the tag number
// and class are stored once the identifier octets have been read).
int ASN1_get_object(const unsigned char** pp, long* plength, int* ptag, int* pclass, long max);
// The same parse without the content check and the empty-SEQUENCE rule.
int ASN1_get_object_orig(const unsigned char** pp, long* plength, int* ptag, int* pclass, long max);
// 1 when the header at *pp is tag 5 with length 0; *pp moves past any valid header.
int d2i_ASN1_NULL(const unsigned char** pp, long max);
// Tag number of the header at p, or -1 (NULL, or identifier octets not complete).
int ASN1_next_tag(const unsigned char* p, long max);

// Reads exactly one complete DER object from in into a private buffer (wiped
// when released). Returns its length, or -1 with entries queued.
class Asn1ReadBuffer;
long asn1_d2i_read_bio(::BIO* in, Asn1ReadBuffer& buf);

class Asn1ReadBuffer {
 public:
  Asn1ReadBuffer() = default;
  Asn1ReadBuffer(const Asn1ReadBuffer&) = delete;
  Asn1ReadBuffer& operator=(const Asn1ReadBuffer&) = delete;
  ~Asn1ReadBuffer();
  unsigned char* data();

 private:
  friend long asn1_d2i_read_bio(::BIO* in, Asn1ReadBuffer& buf);
  BUF_MEM* mem_ = nullptr;
};

// Reads one DER object from in and decodes it with d2i(x, &p, length); the
// constructor xnew is never called. NULL on failure (the decoder's own entries
// stand when it is the decoder that fails).
template <class T, class P>
T* ASN1_d2i_bio(std::type_identity_t<T* (*)()> xnew, T* (*d2i)(T**, P**, long), ::BIO* in, T** x) {
  static_assert(std::is_same_v<std::remove_const_t<P>, unsigned char>);
  (void)xnew;
  if (d2i == nullptr) return nullptr;
  Asn1ReadBuffer buf;
  long n = asn1_d2i_read_bio(in, buf);
  if (n < 0) return nullptr;
  P* p = buf.data();
  return d2i(x, &p, n);
}

// A stream on fp that leaves it open, or NULL with (13, 105, 7) queued.
::BIO* asn1_d2i_fp_bio(FILE* fp);

template <class T, class P>
T* ASN1_d2i_fp(std::type_identity_t<T* (*)()> xnew, T* (*d2i)(T**, P**, long), FILE* fp, T** x) {
  ::BIO* b = asn1_d2i_fp_bio(fp);
  if (b == nullptr) return nullptr;
  T* ret = ASN1_d2i_bio<T, P>(xnew, d2i, b, x);
  ::BIO_free(b);
  return ret;
}

// Overwrites the data with zeros over its length, then releases data and
// record; NULL is ignored.
void ASN1_STRING_free(::ASN1_STRING* a);

// Hexadecimal dump, width bytes a line, each line starting with the offset
// ("%04x - ") or, when indent is above 0, with indent blanks. Returns the sum
// of the write results (0 when there is nothing to write).
int BIO_dump_ex(::BIO* bp, const void* s, int len, int width, int indent);
int BIO_dump(::BIO* bp, const void* s, int len);

}  // namespace vorna
