/*
 * Builds, releases, parses and writes certificate requests: an outer SEQUENCE of request
 * information, signature algorithm and signature, with version, subject, public key and attributes
 * inside the information. Parsing fills an object passed in or a new one, and stores the result
 * through the caller's pointers after the whole structure has been read. Writing first measures
 * the members with a null output and then emits them in the same order. The req_kludge field
 * carries from parsing to writing whether the attributes element was absent, so that such a
 * request is written without it again.
 */
#include "certmodel/x509_req.hpp"

#include <climits>
#include <cstdlib>

#include "certmodel/x509_crl.hpp"
#include "core/lock.hpp"

namespace vorna {

namespace {

// A negative length from a member stops the sum, so its failure reaches the caller as -1. The
// limit of INT_MAX / 2 leaves room for the SEQUENCE header, so the total still fits an int.
bool add_len(long* sum, int n) {
  if (n < 0) return false;
  *sum += n;
  return *sum <= INT_MAX / 2;
}

Stack<X509_ATTRIBUTE>* d2i_attrs(Stack<X509_ATTRIBUTE>** a, const unsigned char** pp, long length) {
  // Tag 0 in the context-specific class stands in place of the usual SET tag.
  return d2i_ASN1_SET<X509_ATTRIBUTE>(a, pp, length, &d2i_X509_ATTRIBUTE, &X509_ATTRIBUTE_free, 0,
                                      V_ASN1_CONTEXT_SPECIFIC);
}

int i2d_attrs(const Stack<X509_ATTRIBUTE>* s, unsigned char** pp) {
  if (s == nullptr) {
    // An absent stack is written as an empty element.
    if (pp != nullptr && *pp != nullptr) ::ASN1_put_object(pp, 1, 0, 0, V_ASN1_CONTEXT_SPECIFIC);
    // The empty element is a tag byte and a zero length, A0 00, so the size is 2 whether it was
    // written or just measured.
    return 2;
  }
  return i2d_ASN1_SET<X509_ATTRIBUTE>(s, pp, &i2d_X509_ATTRIBUTE, 0, V_ASN1_CONTEXT_SPECIFIC);
}

::ASN1_STRING* d2i_bits(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, V_ASN1_BIT_STRING);
}

}  // namespace

X509_REQ_INFO* X509_REQ_INFO_new() {
  auto* ri = static_cast<X509_REQ_INFO*>(std::calloc(1, sizeof(X509_REQ_INFO)));
  if (ri != nullptr) {
    ri->version = ::ASN1_INTEGER_new();
    ri->subject = X509_NAME_new();
    ri->pubkey = X509_PUBKEY_new();
    ri->attributes = stack_new<X509_ATTRIBUTE>();
    if (ri->version != nullptr && ri->subject != nullptr && ri->pubkey != nullptr && ri->attributes != nullptr)
      return ri;
    // calloc left the members that were not created null, so the ordinary free function can take a
    // half-built object.
    X509_REQ_INFO_free(ri);
  }
  ::ERR_clear_error();
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_REQ_INFO_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_REQ_INFO_free(X509_REQ_INFO* ri) {
  if (ri == nullptr) return;
  ::ASN1_INTEGER_free(ri->version);
  X509_NAME_free(ri->subject);
  X509_PUBKEY_free(ri->pubkey);
  stack_pop_free(ri->attributes, X509_ATTRIBUTE_free);
  // X509_REQ_INFO_new and the parser leave extensions null; a stack put there by other code is
  // released with the object.
  stack_pop_free(ri->extensions, X509_EXTENSION_free);
  std::free(ri);
}

X509_REQ* X509_REQ_new() {
  auto* r = static_cast<X509_REQ*>(std::calloc(1, sizeof(X509_REQ)));
  if (r != nullptr) {
    // Set before the parts are made, because the failure path calls X509_REQ_free, which releases
    // the parts when this one reference drops to zero.
    r->references = 1;
    r->req_info = X509_REQ_INFO_new();
    r->sig_alg = X509_ALGOR_new();
    r->signature = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
    if (r->req_info != nullptr && r->sig_alg != nullptr && r->signature != nullptr) return r;
    X509_REQ_free(r);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_REQ_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_REQ_free(X509_REQ* req) {
  if (req == nullptr) return;
  if (CRYPTO_add(&req->references, -1, CRYPTO_LOCK_X509_REQ) > 0) return;
  X509_REQ_INFO_free(req->req_info);
  X509_ALGOR_free(req->sig_alg);
  vorna::ASN1_STRING_free(req->signature);
  std::free(req);
}

X509_REQ_INFO* d2i_X509_REQ_INFO(X509_REQ_INFO** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_REQ_INFO, pp, length);
  X509_REQ_INFO* ri = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ri == nullptr;
  if (made && (ri = X509_REQ_INFO_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  bool ok = f.open() && f.member(&x509_d2i_integer, &ri->version) && f.member(&d2i_X509_NAME, &ri->subject) &&
            f.member(&d2i_X509_PUBKEY, &ri->pubkey);
  if (ok) {
    // Nothing after the public key means the attributes element is absent. A reused object may
    // hold attributes from an earlier parse, so they are removed, from the end, and the stack
    // itself is kept.
    if (!f.more()) {
      ri->req_kludge = 1;
      if (ri->attributes != nullptr)
        while (stack_num(ri->attributes) > 0)
          X509_ATTRIBUTE_free(stack_delete(ri->attributes, stack_num(ri->attributes) - 1));
    } else {
      ri->req_kludge = 0;
      ok = f.member(&d2i_attrs, &ri->attributes);
    }
  }
  ok = ok && f.close();
  if (!ok) {
    // An object supplied by the caller stays with the caller, though members read before the error
    // may have been replaced.
    if (made) X509_REQ_INFO_free(ri);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ri;
  return ri;
}

int i2d_X509_REQ_INFO(const X509_REQ_INFO* ri, unsigned char** pp) {
  if (ri == nullptr) return 0;
  // The element is left out when it was absent on parsing and there are still no attributes. Once
  // one is added it is written despite req_kludge, and with req_kludge 0 an empty stack still
  // gives an empty element.
  const bool attrs = !(ri->req_kludge == 1 && stack_num(ri->attributes) == 0);
  long sum = 0;
  if (!add_len(&sum, x509_i2d_integer(ri->version, nullptr)) ||
      !add_len(&sum, i2d_X509_NAME(ri->subject, nullptr)) || !add_len(&sum, i2d_X509_PUBKEY(ri->pubkey, nullptr)) ||
      (attrs && !add_len(&sum, i2d_attrs(ri->attributes, nullptr))))
    return -1;
  // For example, members of 200 bytes need a three-byte header, giving a total of 203.
  const int total = ::ASN1_object_size(1, static_cast<int>(sum), V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  ::ASN1_put_object(pp, 1, static_cast<int>(sum), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  // The order and the attrs condition must match the measuring above, because the header already
  // holds that sum. The calls advance *pp as they write.
  x509_i2d_integer(ri->version, pp);
  i2d_X509_NAME(ri->subject, pp);
  i2d_X509_PUBKEY(ri->pubkey, pp);
  if (attrs) i2d_attrs(ri->attributes, pp);
  return total;
}

X509_REQ* d2i_X509_REQ(X509_REQ** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_REQ, pp, length);
  X509_REQ* r = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = r == nullptr;
  if (made && (r = X509_REQ_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  // The signed part is read by its own parser into r->req_info, and the signature must be a BIT
  // STRING. close() comes last, after all three members.
  const bool ok = f.open() && f.member(&d2i_X509_REQ_INFO, &r->req_info) &&
                  f.member(&d2i_X509_ALGOR, &r->sig_alg) && f.member(&d2i_bits, &r->signature) && f.close();
  if (!ok) {
    if (made) X509_REQ_free(r);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = r;
  return r;
}

int i2d_X509_REQ(const X509_REQ* req, unsigned char** pp) {
  if (req == nullptr) return 0;
  long sum = 0;
  // A -1 from the inner i2d_X509_REQ_INFO is caught by add_len, so nothing is written when a
  // nested member cannot be measured.
  if (!add_len(&sum, i2d_X509_REQ_INFO(req->req_info, nullptr)) ||
      !add_len(&sum, i2d_X509_ALGOR(req->sig_alg, nullptr)) ||
      !add_len(&sum, i2d_ASN1_bytes(req->signature, nullptr, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL)))
    return -1;
  const int total = ::ASN1_object_size(1, static_cast<int>(sum), V_ASN1_SEQUENCE);
  // A null pp or *pp asks for the size alone, which lets the caller allocate the buffer and call
  // again.
  if (pp == nullptr || *pp == nullptr) return total;
  ::ASN1_put_object(pp, 1, static_cast<int>(sum), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_X509_REQ_INFO(req->req_info, pp);
  i2d_X509_ALGOR(req->sig_alg, pp);
  i2d_ASN1_bytes(req->signature, pp, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL);
  return total;
}

}  // namespace vorna
