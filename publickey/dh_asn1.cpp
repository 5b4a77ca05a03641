/*
 * Converts Diffie-Hellman domain parameters between a DH object and DER. The reader takes the
 * members in their fixed order through one D2iFrame and hands out the new object only after the
 * frame has closed, so a half-read object is released by its holder. The writer measures each
 * INTEGER first, because the SEQUENCE header needs the content length, then writes with the same
 * helper. Calls into libcrypto's INTEGER routines sit between an error mark and its removal, which
 * keeps their errors out of its queue.
 */
#include "publickey/dh_asn1.hpp"

#include <climits>
#include <cstring>
#include <memory>

#include "core/asn1_frame.hpp"
#include "core/err.hpp"

namespace vorna {
namespace {

inline constexpr int ASN1_F_D2I_DHPARAMS = 136;
inline constexpr int ASN1_F_I2D_DHPARAMS = 177;

struct AsnIntFree {
  void operator()(::ASN1_INTEGER* i) const { ::ASN1_INTEGER_free(i); }
};
using AsnIntPtr = std::unique_ptr<::ASN1_INTEGER, AsnIntFree>;
struct DhFree {
  void operator()(DH* d) const { DH_free(d); }
};
using DhPtr = std::unique_ptr<DH, DhFree>;

// libcrypto's INTEGER decoder with its own queue left as it was; the frame
// pushes the toolkit's entry when it fails.
::ASN1_INTEGER* d2i_integer(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  ::ERR_set_mark();
  ::ASN1_INTEGER* r = ::d2i_ASN1_INTEGER(a, pp, length);
  ::ERR_pop_to_mark();
  return r;
}

// A positive INTEGER member into a new toolkit number.
bool read_positive(D2iFrame& f, BIGNUM** out) {
  ::ASN1_INTEGER* raw = nullptr;
  if (!f.member(d2i_integer, &raw)) return false;
  AsnIntPtr i(raw);
  // libcrypto marks a negative number by the type V_ASN1_NEG_INTEGER, so this comparison is what
  // turns negative values away.
  if (::ASN1_STRING_type(i.get()) != V_ASN1_INTEGER) return f.fail(ASN1_R_NESTED_ASN1_ERROR);
  ::ERR_set_mark();
  BnOsslPtr b(::ASN1_INTEGER_to_BN(i.get(), nullptr));
  ::ERR_pop_to_mark();
  if (b == nullptr) return f.fail(ERR_R_MALLOC_FAILURE);
  if (::BN_is_zero(b.get())) return f.fail(ASN1_R_NESTED_ASN1_ERROR);
  *out = dh_bn_new_from(b.get());
  return *out != nullptr || f.fail(ERR_R_MALLOC_FAILURE);
}

// An INTEGER element of the given number, or -1 for no memory.
int integer_size(const ::BIGNUM* b, unsigned char** pp) {
  ::ERR_set_mark();
  AsnIntPtr i(::BN_to_ASN1_INTEGER(b, nullptr));
  // With pp NULL this only measures; otherwise it writes at *pp and moves it on.
  int n = i == nullptr ? -1 : ::i2d_ASN1_INTEGER(i.get(), pp);
  ::ERR_pop_to_mark();
  return n;
}

}  // namespace

DH* d2i_DHparams(DH** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_DHPARAMS, pp, length);
  if (!f.open()) return nullptr;
  DhPtr dh(DH_new());
  if (dh == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (!read_positive(f, &dh->p) || !read_positive(f, &dh->g)) return nullptr;
  if (f.more()) {
    ::ASN1_INTEGER* raw = nullptr;
    if (!f.member(d2i_integer, &raw)) return nullptr;
    AsnIntPtr len(raw);
    const long v = ::ASN1_INTEGER_get(len.get());
    // Zero is accepted, but i2d_DHparams leaves out a length of 0, so such an element disappears
    // when the parameters are written again.
    if (::ASN1_STRING_type(len.get()) != V_ASN1_INTEGER || v < 0 || v > INT_MAX) {
      f.fail(ASN1_R_NESTED_ASN1_ERROR);
      return nullptr;
    }
    dh->length = static_cast<int>(v);
  }
  if (!f.close()) return nullptr;
  f.finish(pp);
  // The caller's old object is released only now, when nothing can fail any more. *a and the
  // return value are the same object, to be freed once.
  if (a != nullptr) {
    DH_free(*a);
    *a = dh.get();
  }
  return dh.release();
}

int i2d_DHparams(const DH* a, unsigned char** pp) {
  if (a == nullptr || a->p == nullptr || a->g == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_I2D_DHPARAMS, ERR_R_PASSED_NULL_PARAMETER);
    return -1;
  }
  BnOsslPtr p(bn_to_openssl(a->p, false)), g(bn_to_openssl(a->g, false)), len;
  if (a->length > 0) {
    len.reset(::BN_new());
    // A failed set empties len, so the test below reports it together with a failed allocation.
    if (len != nullptr && ::BN_set_word(len.get(), static_cast<unsigned long>(a->length)) != 1) len.reset();
  }
  if (p == nullptr || g == nullptr || (a->length > 0 && len == nullptr)) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_I2D_DHPARAMS, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  const int np = integer_size(p.get(), nullptr), ng = integer_size(g.get(), nullptr);
  const int nl = len != nullptr ? integer_size(len.get(), nullptr) : 0;
  // The limit keeps the sum of the sizes and the header within an int.
  if (np < 0 || ng < 0 || nl < 0 || np > INT_MAX / 4 || ng > INT_MAX / 4) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_I2D_DHPARAMS, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  // For p = 23 and g = 5 without a length, each INTEGER takes 3 bytes, so content is 6 and total
  // is 8: 30 06 02 01 17 02 01 05.
  const int content = np + ng + nl;
  const int total = asn1_object_size(1, content, V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, content, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  integer_size(p.get(), pp);
  integer_size(g.get(), pp);
  if (len != nullptr) integer_size(len.get(), pp);
  return total;
}

}  // namespace vorna
