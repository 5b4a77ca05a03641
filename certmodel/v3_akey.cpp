// AuthorityKeyIdentifier codecs: SEQUENCE { [0] keyIdentifier, [1] issuer,
// [2] serial }, all optional; the deprecated form carries the issuer Name in
// [1] instead of GeneralNames. Implicit tags are read without writing into
// the input.
#include <cstdlib>
#include <vector>

#include "certmodel/v3_akey.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

::ASN1_STRING* d2i_keyid(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, 0, V_ASN1_CONTEXT_SPECIFIC, V_ASN1_OCTET_STRING);
}

GENERAL_NAMES* d2i_issuer(GENERAL_NAMES** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, d2i_GENERAL_NAME, GENERAL_NAME_free, 1, V_ASN1_CONTEXT_SPECIFIC);
}

// Two overloads under one name let decode_copy release its result without knowing which type it
// decoded.
void decode_release(::ASN1_STRING* s) { vorna::ASN1_STRING_free(s); }
void decode_release(ASN1_TYPE* t) { ASN1_TYPE_free(t); }

// A copy of the element with `tag_byte` first, decoded by `decode`; the
// cursor moves past the element.
template <class T, class F>
T* decode_copy(const unsigned char** pp, long length, unsigned char tag_byte, F decode) {
  // The length covers the whole element, header included, and bounds both the copy and the
  // decoder. Zero or less means no usable element.
  const long n = asn1_element_length(*pp, length);
  if (n <= 0) return nullptr;
  std::vector<unsigned char> copy;
  try {
    copy.assign(*pp, *pp + n);
  } catch (...) {
    return nullptr;
  }
  // An implicit tag replaces the universal one, so putting the expected tag back lets an ordinary
  // decoder read the element: a serial 82 01 05 becomes 02 01 05. This is done in the copy because
  // the input is const.
  copy[0] = tag_byte;
  const unsigned char* q = copy.data();
  T* v = decode(&q, n);
  if (v == nullptr) return nullptr;
  // The decoder must use up exactly the element; anything left over is rejected, and the caller's
  // cursor has not moved yet.
  if (q != copy.data() + n) {
    decode_release(v);
    return nullptr;
  }
  *pp += n;
  return v;
}

::ASN1_STRING* d2i_serial(::ASN1_STRING** a, const unsigned char** pp, long length) {
  if (*pp == nullptr || length < 1) return nullptr;
  ::ASN1_STRING* s = decode_copy<::ASN1_STRING>(pp, length, V_ASN1_INTEGER, [](const unsigned char** q, long n) {
    ::ERR_set_mark();
    ::ASN1_INTEGER* v = ::d2i_ASN1_INTEGER(nullptr, q, n);
    ::ERR_pop_to_mark();
    // The mark set before decoding and popped after it drops the errors libcrypto queued, so a bad
    // serial is reported through the NULL result.
    return v;
  });
  // The old value is replaced after a successful decode, so a failure leaves *a as it was.
  if (s != nullptr && a != nullptr) {
    vorna::ASN1_STRING_free(*a);
    *a = s;
  }
  return s;
}

ASN1_TYPE* d2i_issuer_old(ASN1_TYPE** a, const unsigned char** pp, long length) {
  if (*pp == nullptr || length < 1) return nullptr;
  // Keeps the constructed bit and sets the SEQUENCE number: A1 & 20 is 20, and with 10 it gives
  // 30, the usual first byte of a Name.
  const unsigned char tag = static_cast<unsigned char>(((*pp)[0] & 0x20) | V_ASN1_SEQUENCE);
  ASN1_TYPE* t = decode_copy<ASN1_TYPE>(pp, length, tag, [](const unsigned char** q, long n) {
    return vorna::d2i_ASN1_TYPE(nullptr, q, n);
  });
  if (t != nullptr && a != nullptr) {
    ASN1_TYPE_free(*a);
    *a = t;
  }
  return t;
}

AUTHORITY_KEYID* d2i_akid(AUTHORITY_KEYID** a, const unsigned char** pp, long length, bool old) {
  D2iFrame f(ASN1_F_D2I_AUTHORITY_KEYID, pp, length);
  if (!f.open()) return nullptr;
  // An object passed in through *a is filled in place; otherwise a new one is made.
  AUTHORITY_KEYID* ret = a != nullptr && *a != nullptr ? *a : AUTHORITY_KEYID_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bool ok = true;
  // The members are optional but are tried in the order 0, 1, 2 with no way back. `old` decides
  // whether [1] is read as a bare Name or as a list of general names.
  if (ok && f.more() && f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(d2i_keyid, &ret->keyid);
  if (ok && f.more() && f.next_is(1, V_ASN1_CONTEXT_SPECIFIC))
    ok = old ? f.member(d2i_issuer_old, &ret->issuer_old) : f.member(d2i_issuer, &ret->issuer);
  if (ok && f.more() && f.next_is(2, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(d2i_serial, &ret->serial);
  if (!ok || !f.close()) {
    // Frees the object just when it was made here. One supplied by the caller stays theirs,
    // possibly with some members already replaced.
    if (a == nullptr || *a != ret) AUTHORITY_KEYID_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

int i2d_akid(AUTHORITY_KEYID* a, unsigned char** pp, bool old) {
  if (a == nullptr) return 0;
  // Runs twice: with NULL it adds up the lengths, with a cursor it writes. Both runs must visit
  // the same members, since the header is written from the first sum.
  auto fields = [&](unsigned char** p) -> int {
    int sum = 0;
    if (a->keyid != nullptr) {
      const int n = i2d_ASN1_bytes(a->keyid, p, 0, V_ASN1_CONTEXT_SPECIFIC);
      if (n < 0) return -1;
      sum += n;
    }
    if (old && a->issuer_old != nullptr) {
      // The encoder moves the cursor past the element, so its start is remembered for the tag
      // change below.
      unsigned char* start = p != nullptr ? *p : nullptr;
      const int n = i2d_ASN1_TYPE(a->issuer_old, p);
      if (n <= 0) return -1;
      // The reverse of the decoder's change: 30 & 20 is 20, and with 81 it gives A1.
      if (start != nullptr) start[0] = static_cast<unsigned char>((start[0] & 0x20) | 0x81);
      sum += n;
    } else if (!old && a->issuer != nullptr) {
      const int n = i2d_ASN1_SET(a->issuer, p, i2d_GENERAL_NAME, 1, V_ASN1_CONTEXT_SPECIFIC);
      if (n < 0) return -1;
      sum += n;
    }
    if (a->serial != nullptr) {
      const int n = i2d_ASN1_bytes(a->serial, p, 2, V_ASN1_CONTEXT_SPECIFIC);
      if (n < 0) return -1;
      sum += n;
    }
    return sum;
  };
  const int len = fields(nullptr);
  if (len < 0) return -1;
  // A 20-byte key identifier alone takes 22 bytes with its own header, and the SEQUENCE header
  // brings the total to 24.
  const int total = asn1_object_size(1, len, V_ASN1_SEQUENCE);
  // Without an output buffer the call just reports the size the caller has to provide.
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, len, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  if (fields(pp) != len) return -1;
  return total;
}

}  // namespace

AUTHORITY_KEYID* AUTHORITY_KEYID_new() {
  // Zeroed memory leaves the members NULL, so absent fields need no separate marking.
  auto* a = static_cast<AUTHORITY_KEYID*>(std::calloc(1, sizeof(AUTHORITY_KEYID)));
  if (a == nullptr) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_AUTHORITY_KEYID_NEW, ERR_R_MALLOC_FAILURE);
  return a;
}

// The structure owns all four members, and both issuer forms are released whichever one was in
// use.
void AUTHORITY_KEYID_free(AUTHORITY_KEYID* a) {
  if (a == nullptr) return;
  vorna::ASN1_STRING_free(a->keyid);
  GENERAL_NAMES_free(a->issuer);
  ASN1_TYPE_free(a->issuer_old);
  vorna::ASN1_STRING_free(a->serial);
  std::free(a);
}

int i2d_AUTHORITY_KEYID(AUTHORITY_KEYID* a, unsigned char** pp) { return i2d_akid(a, pp, false); }
int i2d_AUTHORITY_KEYID_old(AUTHORITY_KEYID* a, unsigned char** pp) { return i2d_akid(a, pp, true); }

AUTHORITY_KEYID* d2i_AUTHORITY_KEYID(AUTHORITY_KEYID** a, const unsigned char** pp, long length) {
  return d2i_akid(a, pp, length, false);
}
AUTHORITY_KEYID* d2i_AUTHORITY_KEYID_old(AUTHORITY_KEYID** a, const unsigned char** pp, long length) {
  return d2i_akid(a, pp, length, true);
}

}  // namespace vorna
