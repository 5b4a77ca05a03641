/*
 * Both encoders measure first and write second: without an output pointer they return the total
 * size, and with one they put the SEQUENCE header from the measured lengths and then the members.
 * The decoders fill the caller's object or a new one through a D2iFrame, and on failure free only
 * an object they made. X509_SIG leaves its first member to the X509_ALGOR functions, so the rules
 * for parameters and nesting hold there too.
 */
#include "core/x509_algor.hpp"

#include <climits>
#include <cstdlib>

namespace vorna {

X509_ALGOR* X509_ALGOR_new() {
  auto* a = static_cast<X509_ALGOR*>(std::calloc(1, sizeof(X509_ALGOR)));
  if (a == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_ALGOR_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // calloc left parameter and nested NULL, which the encoder takes as no parameters at all.
  a->algorithm = OBJ_nid2obj(NID_undef);
  return a;
}

void X509_ALGOR_free(X509_ALGOR* a) {
  // The nested chain is walked, not recursed into.
  while (a != nullptr) {
    // The link is read before the node that holds it is freed.
    X509_ALGOR* next = a->nested;
    ASN1_OBJECT_free(a->algorithm);
    ASN1_TYPE_free(a->parameter);
    std::free(a);
    a = next;
  }
}

namespace {

// Content length of the identifier's SEQUENCE, or -1.
long algor_content(const X509_ALGOR* a, int depth) {
  // The outermost identifier has depth 0. The limit also ends the recursion for a chain that leads
  // back to itself.
  if (depth > ASN1_MAX_NESTING) return -1;
  long n = i2d_ASN1_OBJECT(a->algorithm, nullptr);
  if (n < 0) return -1;
  long p = 0;
  if (a->parameter != nullptr) {
    p = i2d_ASN1_TYPE(a->parameter, nullptr);
  } else if (a->nested != nullptr) {
    // A nested identifier counts with its own header. If it holds just an OID of 11 encoded bytes,
    // c is 11 and p is 13; under an outer OID of 5 bytes the content is 18.
    const long c = algor_content(a->nested, depth + 1);
    p = c < 0 ? -1 : ::ASN1_object_size(1, static_cast<int>(c), V_ASN1_SEQUENCE);
  }
  // Half of INT_MAX leaves room for the header, so the casts to int and the total size stay in
  // range.
  if (p < 0 || n + p > INT_MAX / 2) return -1;
  return n + p;
}

// content must be what algor_content gave for a, because the header goes out before the members
// and is not corrected later.
void algor_write(const X509_ALGOR* a, unsigned char** pp, long content) {
  ::ASN1_put_object(pp, 1, static_cast<int>(content), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_ASN1_OBJECT(a->algorithm, pp);
  // The choice must mirror algor_content, or the header would announce a wrong length. Measuring
  // the nested part again from depth 0 cannot reach the limit, since the whole chain has already
  // passed it.
  if (a->parameter != nullptr)
    i2d_ASN1_TYPE(a->parameter, pp);
  else if (a->nested != nullptr)
    algor_write(a->nested, pp, algor_content(a->nested, 0));
}

}  // namespace

int i2d_X509_ALGOR(const X509_ALGOR* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  const long c = algor_content(a, 0);
  if (c < 0) return -1;
  const int total = ::ASN1_object_size(1, static_cast<int>(c), V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  algor_write(a, pp, c);
  return total;
}

X509_ALGOR* d2i_X509_ALGOR(X509_ALGOR** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_ALGOR, pp, length);
  X509_ALGOR* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = X509_ALGOR_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  bool ok = f.open() && f.member(&vorna::d2i_ASN1_OBJECT, &ret->algorithm);
  if (ok) {
    if (f.more()) {
      ok = f.member(&vorna::d2i_ASN1_TYPE, &ret->parameter);
    } else {
      // A reused object may still hold the parameter of its earlier value, which would otherwise
      // be encoded with the new algorithm.
      ASN1_TYPE_free(ret->parameter);
      ret->parameter = nullptr;
    }
  }
  if (ok) ok = f.close();
  if (!ok) {
    if (made) X509_ALGOR_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

X509_ALGOR* X509_ALGOR_dup(const X509_ALGOR* a) { return ASN1_dup(i2d_X509_ALGOR, d2i_X509_ALGOR, a); }

// ---- X509_SIG ----

X509_SIG* X509_SIG_new() {
  auto* s = static_cast<X509_SIG*>(std::calloc(1, sizeof(X509_SIG)));
  if (s != nullptr) {
    s->algor = X509_ALGOR_new();
    s->digest = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    // Both members are allocated before either is tested, so the path below releases whichever one
    // succeeded.
    if (s->algor != nullptr && s->digest != nullptr) return s;
    X509_ALGOR_free(s->algor);
    vorna::ASN1_STRING_free(s->digest);
    std::free(s);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_SIG_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_SIG_free(X509_SIG* s) {
  if (s == nullptr) return;
  X509_ALGOR_free(s->algor);
  vorna::ASN1_STRING_free(s->digest);
  std::free(s);
}

int i2d_X509_SIG(const X509_SIG* s, unsigned char** pp) {
  if (s == nullptr) return 0;
  const int a = i2d_X509_ALGOR(s->algor, nullptr);
  const int d = vorna::i2d_ASN1_OCTET_STRING(s->digest, nullptr);
  // A quarter of INT_MAX for each part keeps a + d and its header within int. A 15-byte identifier
  // and a 34-byte OCTET STRING give 49 bytes of content and 51 in total.
  if (a < 0 || d < 0 || a > INT_MAX / 4 || d > INT_MAX / 4) return -1;
  const int total = ::ASN1_object_size(1, a + d, V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  ::ASN1_put_object(pp, 1, a + d, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_X509_ALGOR(s->algor, pp);
  vorna::i2d_ASN1_OCTET_STRING(s->digest, pp);
  return total;
}

X509_SIG* d2i_X509_SIG(X509_SIG** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_SIG, pp, length);
  X509_SIG* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = X509_SIG_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  const bool ok = f.open() && f.member(&d2i_X509_ALGOR, &ret->algor) &&
                  f.member(&vorna::d2i_ASN1_OCTET_STRING, &ret->digest) && f.close();
  if (!ok) {
    if (made) X509_SIG_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

}  // namespace vorna
