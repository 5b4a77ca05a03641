// Setters of certificates and requests, the conversions between them, and
// UTCTime from the system clock.
#include "certmodel/x509_set.hpp"

#include <cstdlib>

#include "certmodel/x509_cmp.hpp"
#include "certmodel/x_all_keys.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/asn1_lib.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {

namespace {

// t set to base plus seconds (a new UTCTime when t is NULL); NULL when the
// sum leaves time_t or UTCTime's years, the given t left unchanged then.
::ASN1_TIME* utc_at(::ASN1_TIME* t, std::time_t base, long seconds) {
  // The sum is formed in long long, so casting it to time_t and back shows whether a narrower
  // time_t lost bits. With a 32-bit time_t, base 2147483000 plus 1000 seconds is 2147484000, above
  // 2147483647; it does not survive the round trip and the result is NULL.
  const long long sum = static_cast<long long>(base) + seconds;
  const auto when = static_cast<std::time_t>(sum);
  if (static_cast<long long>(when) != sum) return nullptr;
  ::ERR_set_mark();
  if (t != nullptr) {
    // A failed set must not leave the caller's time half changed.
    ::ASN1_TIME* probe = ::ASN1_UTCTIME_set(nullptr, when);
    if (probe == nullptr) {
      ::ERR_pop_to_mark();
      // The trial value could not be made, so t has not been touched, and the errors raised since
      // the mark are dropped.
      return nullptr;
    }
    ::ASN1_STRING_free(probe);
  }
  ::ASN1_TIME* r = ::ASN1_UTCTIME_set(t, when);
  ::ERR_pop_to_mark();
  return r;
}

// An absent field is created first and belongs to the structure from then on. If the value cannot
// be stored afterwards, the new integer stays in the field and 0 is returned.
int set_integer(::ASN1_INTEGER** field, long v) {
  if (*field == nullptr && (*field = ::ASN1_STRING_type_new(V_ASN1_INTEGER)) == nullptr) return 0;
  return ::ASN1_INTEGER_set(*field, v) == 1 ? 1 : 0;
}

// Puts a duplicate of v in the field, with v's own ASN.1 type. The duplicate is made before the
// old value is released, so a failure leaves the field as it was.
int set_copy(::ASN1_STRING** field, ::ASN1_STRING* v) {
  if (v == nullptr) return 0;
  // Passing the field's own object must stop here: going on would free the object the caller still
  // points to.
  if (*field == v) return 1;
  ::ASN1_STRING* copy = ::ASN1_STRING_dup(v);
  if (copy == nullptr) return 0;
  vorna::ASN1_STRING_free(*field);
  *field = copy;
  return 1;
}

// A copy of a SubjectPublicKeyInfo through its DER (the bytes stay as they are).
X509_PUBKEY* pubkey_copy(const X509_PUBKEY* k) {
  // The first call only measures; the second writes through w, which the encoder moves on, while
  // buf keeps the start for std::free.
  const int n = i2d_X509_PUBKEY(k, nullptr);
  if (n <= 0) return nullptr;
  auto* buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  if (buf == nullptr) return nullptr;
  unsigned char* w = buf;
  X509_PUBKEY* r = nullptr;
  // A second length that differs from the measured one leaves r NULL, so the buffer is decoded
  // only when it was filled exactly.
  if (i2d_X509_PUBKEY(k, &w) == n) {
    const unsigned char* p = buf;
    r = d2i_X509_PUBKEY(nullptr, &p, n);
  }
  std::free(buf);
  return r;
}

// The copy comes before the free, so on failure the field still holds its earlier key.
bool replace_pubkey(X509_PUBKEY** field, const X509_PUBKEY* from) {
  if (from == nullptr) return false;
  X509_PUBKEY* copy = pubkey_copy(from);
  if (copy == nullptr) return false;
  X509_PUBKEY_free(*field);
  *field = copy;
  return true;
}

}  // namespace

::ASN1_TIME* X509_gmtime_adj(::ASN1_TIME* t, long seconds) { return utc_at(t, std::time(nullptr), seconds); }

// The stored number is one below the version's name: 2 stands for version 3.
int X509_set_version(X509* x, long version) {
  if (x == nullptr || x->cert_info == nullptr) return 0;
  return set_integer(&x->cert_info->version, version);
}

int X509_set_serialNumber(X509* x, ::ASN1_INTEGER* serial) {
  if (x == nullptr || x->cert_info == nullptr) return 0;
  return set_copy(&x->cert_info->serialNumber, serial);
}

// The validity pair is a separate object within the body, so it needs its own NULL check before
// either end is set.
int X509_set_notBefore(X509* x, ::ASN1_TIME* t) {
  if (x == nullptr || x->cert_info == nullptr || x->cert_info->validity == nullptr) return 0;
  return set_copy(&x->cert_info->validity->notBefore, t);
}

int X509_set_notAfter(X509* x, ::ASN1_TIME* t) {
  if (x == nullptr || x->cert_info == nullptr || x->cert_info->validity == nullptr) return 0;
  return set_copy(&x->cert_info->validity->notAfter, t);
}

int X509_set_issuer_name(X509* x, X509_NAME* name) {
  if (x == nullptr || x->cert_info == nullptr) return 0;
  return X509_NAME_set(&x->cert_info->issuer, name);
}

int X509_set_subject_name(X509* x, X509_NAME* name) {
  if (x == nullptr || x->cert_info == nullptr) return 0;
  return X509_NAME_set(&x->cert_info->subject, name);
}

int X509_set_pubkey(X509* x, EVP_PKEY* pkey) {
  if (x == nullptr || x->cert_info == nullptr) return 0;
  return X509_PUBKEY_set(&x->cert_info->key, pkey);
}

int X509_REQ_set_version(X509_REQ* req, long version) {
  if (req == nullptr || req->req_info == nullptr) return 0;
  return set_integer(&req->req_info->version, version);
}

int X509_REQ_set_subject_name(X509_REQ* req, X509_NAME* name) {
  if (req == nullptr || req->req_info == nullptr) return 0;
  return X509_NAME_set(&req->req_info->subject, name);
}

int X509_REQ_set_pubkey(X509_REQ* req, EVP_PKEY* pkey) {
  if (req == nullptr || req->req_info == nullptr) return 0;
  return X509_PUBKEY_set(&req->req_info->pubkey, pkey);
}

// The type is compared as it is stored in the key, without mapping through EVP_PKEY_type, so a NID
// not listed here gives NULL.
const EVP_MD* X509_sign_md_for_key(const EVP_PKEY* pkey) {
  if (pkey == nullptr) return nullptr;
  switch (pkey->type) {
    case NID_id_tc26_gost3410_12_256: return EVP_tc26_gost3410_2012_256();
    case NID_id_tc26_gost3410_12_512: return EVP_tc26_gost3410_2012_512();
    case NID_ECR3410_CP: return EVP_cp_r3410_2001();
    case NID_ECR3410: return EVP_ecgost();
    case NID_R3410_CP: return EVP_cp_r3410_94();
    case NID_R3410: return EVP_r3410();
    case NID_RSAEncryption: return EVP_sha256();
    case NID_DSA: return EVP_dss1();
    default: return nullptr;
  }
}

// Steps are chained through ok: the first failure skips the later ones and leads to the single
// release of x below. Only a failed X509_new pushes an error here; other failures leave whatever
// the called function reported.
X509* X509_REQ_to_X509(X509_REQ* req, int days, EVP_PKEY* pkey) {
  if (req == nullptr || req->req_info == nullptr) return nullptr;
  X509* x = X509_new();
  if (x == nullptr) {
    VORNA_ERR(ERR_LIB_X509, X509_F_X509_REQ_TO_X509, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  X509_CINF* ci = x->cert_info;
  const X509_REQ_INFO* ri = req->req_info;
  bool ok = true;
  // A request without attributes leaves the version as X509_new made it.
  if (stack_num(ri->attributes) > 0) ok = X509_set_version(x, 2) == 1;
  // Issuer and subject are both the request's subject, whichever key pkey is.
  ok = ok && X509_set_subject_name(x, ri->subject) == 1 && X509_set_issuer_name(x, ri->subject) == 1;
  if (ok) {
    // One reading of the clock for both ends, so the period is exactly days.
    const std::time_t now = std::time(nullptr);
    ::ASN1_TIME* from = utc_at(ci->validity->notBefore, now, 0);
    // utc_at gives back the same object, or a new one when the field was NULL. Storing it at once
    // makes x its owner, so X509_free covers it if a later step fails.
    if (from != nullptr) ci->validity->notBefore = from;
    ::ASN1_TIME* to = from != nullptr ? utc_at(ci->validity->notAfter, now, static_cast<long>(days) * 86400L) : nullptr;
    if (to != nullptr) ci->validity->notAfter = to;
    ok = from != nullptr && to != nullptr;
  }
  // The key travels as DER, so the certificate gets the request's encoding of it without the key
  // being parsed into an EVP_PKEY here.
  ok = ok && replace_pubkey(&ci->key, ri->pubkey);
  // Signing comes last because the signature covers the version, names, dates and key set above.
  if (ok) {
    const EVP_MD* md = X509_sign_md_for_key(pkey);
    ok = X509_sign(x, pkey, md != nullptr ? md : EVP_md5()) > 0;
  }
  if (!ok) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

// Only the version, subject and key are taken over; no extension of x reaches the request. Unlike
// the opposite conversion, the digest is the caller's choice.
X509_REQ* X509_to_X509_REQ(X509* x, EVP_PKEY* pkey, const EVP_MD* md) {
  if (x == nullptr || x->cert_info == nullptr) return nullptr;
  X509_REQ* r = X509_REQ_new();
  if (r == nullptr) {
    VORNA_ERR(ERR_LIB_X509, X509_F_X509_TO_X509_REQ, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  X509_REQ_INFO* ri = r->req_info;
  static const unsigned char kZero = 0;
  // The version is written as one content byte 00, giving the DER 02 01 00. The integer is created
  // first if the new request has none.
  bool ok = (ri->version != nullptr || (ri->version = ::ASN1_STRING_type_new(V_ASN1_INTEGER)) != nullptr) &&
            ::ASN1_STRING_set(ri->version, &kZero, 1) == 1;
  if (!ok) VORNA_ERR(ERR_LIB_X509, X509_F_X509_TO_X509_REQ, ERR_R_MALLOC_FAILURE);
  ok = ok && X509_REQ_set_subject_name(r, x->cert_info->subject) == 1;
  ok = ok && replace_pubkey(&ri->pubkey, x->cert_info->key);
  // Without pkey the request is returned unsigned, its signature fields as X509_REQ_new left them.
  if (ok && pkey != nullptr) ok = X509_REQ_sign(r, pkey, md) > 0;
  if (!ok) {
    X509_REQ_free(r);
    return nullptr;
  }
  return r;
}

}  // namespace vorna
