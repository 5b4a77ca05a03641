// Accessors, searches, comparisons and hashes of certificates, CRLs, names
// and keys.
#include "certmodel/x509_cmp.hpp"

#include <cstdlib>
#include <cstring>

#include "certmodel/x509_name_text.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/bn.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj_mac.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/ecurve.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gosts.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {

namespace {

// Lets the accessors treat a NULL certificate and a certificate without a body alike.
const X509_CINF* body(const X509* x) { return x == nullptr ? nullptr : x->cert_info; }

// Both numbers are converted to libcrypto form for the comparison; a missing number or a failed
// conversion counts as different, never as equal.
bool bn_same(const BIGNUM* a, const BIGNUM* b) {
  if (a == nullptr || b == nullptr) return false;
  BnOsslPtr x(bn_to_openssl(a, false)), y(bn_to_openssl(b, false));
  return x && y && ::BN_cmp(x.get(), y.get()) == 0;
}

bool ossl_same(const ::BIGNUM* a, const ::BIGNUM* b) { return a != nullptr && b != nullptr && ::BN_cmp(a, b) == 0; }

// Only modulus and public exponent are compared, so a full private key matches the public key from
// its certificate.
bool rsa_same(const EVP_PKEY* a, const EVP_PKEY* b) {
  const ::BIGNUM *na = nullptr, *ea = nullptr, *nb = nullptr, *eb = nullptr;
  ::RSA_get0_key(a->key.rsa, &na, &ea, nullptr);
  ::RSA_get0_key(b->key.rsa, &nb, &eb, nullptr);
  return ossl_same(na, nb) && ossl_same(ea, eb);
}

bool dsa_same(const EVP_PKEY* a, const EVP_PKEY* b) {
  const ::BIGNUM *ya = nullptr, *yb = nullptr;
  ::DSA_get0_key(a->key.dsa, &ya, nullptr);
  ::DSA_get0_key(b->key.dsa, &yb, nullptr);
  return ossl_same(ya, yb);
}

// Compares the public points alone; a caller that cares about the curve has to compare it
// separately.
bool point_same(const ECGOST* a, const ECGOST* b) {
  return a != nullptr && b != nullptr && ECPOINT_cmp(a->Q, b->Q) == 0;
}

// The types whose key union member is ecgost; callers test this before they touch that member.
bool is_ec(int type) {
  return type == NID_ECR3410 || type == NID_ECR3410_CP || type == NID_id_tc26_gost3410_12_256 ||
         type == NID_id_tc26_gost3410_12_512;
}

// The four MD5 digest bytes as a little-endian value.
unsigned long md5_word(const unsigned char* md) {
  // Bytes 12 34 56 78 give 0x78563412. The casts widen each byte before the shift, so a high top
  // byte does not shift into the sign of an int.
  return static_cast<unsigned long>(md[0]) | static_cast<unsigned long>(md[1]) << 8 |
         static_cast<unsigned long>(md[2]) << 16 | static_cast<unsigned long>(md[3]) << 24;
}

// The certificate's SHA-1 thumbprint: made outside any lock, published under
// lock 3 unless another thread was first. NULL when it cannot be made.
const unsigned char* thumbprint(X509* x) {
  const unsigned char* have;
  {
    LockGuard g(CRYPTO_LOCK_X509, __FILE__, __LINE__);
    have = x->sha1;
  }
  if (have != nullptr) return have;
  auto* md = static_cast<unsigned char*>(std::malloc(20));
  if (md == nullptr) return nullptr;
  unsigned int n = 0;
  // The digest is computed with the lock released, so other threads are not held up by the
  // encoding and hashing; the price is that two threads may do the same work.
  if (X509_digest(x, EVP_sha1(), md, &n) != 1 || n != 20) {
    std::free(md);
    return nullptr;
  }
  LockGuard g(CRYPTO_LOCK_X509, __FILE__, __LINE__);
  // The second look under the lock settles that race: the first thread stores its buffer, a later
  // one frees its own and returns the stored one. This function never replaces a stored pointer,
  // so results handed out earlier stay valid as long as the certificate does.
  if (x->sha1 == nullptr) {
    x->sha1 = md;
  } else {
    std::free(md);
  }
  return x->sha1;
}

}  // namespace

X509_NAME* X509_get_issuer_name(const X509* x) { return body(x) != nullptr ? body(x)->issuer : nullptr; }
X509_NAME* X509_get_subject_name(const X509* x) { return body(x) != nullptr ? body(x)->subject : nullptr; }
::ASN1_INTEGER* X509_get_serialNumber(const X509* x) {
  return body(x) != nullptr ? body(x)->serialNumber : nullptr;
}

EVP_PKEY* X509_get_pubkey(const X509* x) {
  if (body(x) == nullptr || body(x)->key == nullptr) return nullptr;
  return X509_PUBKEY_get(body(x)->key);
}

EVP_PKEY* X509_REQ_get_pubkey(const X509_REQ* req) {
  if (req == nullptr || req->req_info == nullptr || req->req_info->pubkey == nullptr) return nullptr;
  return X509_PUBKEY_get(req->req_info->pubkey);
}

X509* X509_find_by_subject(const Stack<X509>* sk, const X509_NAME* name) {
  for (int i = 0, n = stack_num(sk); i < n; ++i) {
    X509* x = stack_value(sk, i);
    // Name comparison treats two NULLs as equal, so a NULL name matches the first certificate that
    // has no subject.
    if (X509_NAME_cmp(X509_get_subject_name(x), name) == 0) return x;
  }
  return nullptr;
}

X509* X509_find_by_issuer_and_serial(const Stack<X509>* sk, const X509_NAME* name, const ::ASN1_INTEGER* serial) {
  if (serial == nullptr) return nullptr;
  for (int i = 0, n = stack_num(sk); i < n; ++i) {
    X509* x = stack_value(sk, i);
    const ::ASN1_INTEGER* s = X509_get_serialNumber(x);
    // The serial is tested first because it usually differs, which spares the longer walk through
    // the name entries. A certificate without a serial can never match.
    if (s != nullptr && ::ASN1_STRING_cmp(s, serial) == 0 && X509_NAME_cmp(X509_get_issuer_name(x), name) == 0)
      return x;
  }
  return nullptr;
}

X509* X509_find_by_sha1_thumbprint(const Stack<X509>* sk, const unsigned char* sha1) {
  if (sha1 == nullptr) return nullptr;
  for (int i = 0, n = stack_num(sk); i < n; ++i) {
    X509* x = stack_value(sk, i);
    // thumbprint reads its argument's fields directly, so NULL entries have to be skipped here.
    if (x == nullptr) continue;
    const unsigned char* t = thumbprint(x);
    if (t != nullptr && std::memcmp(t, sha1, 20) == 0) return x;
  }
  return nullptr;
}

// Gives a consistent sort order, not an alphabetical one, and a NULL name sorts before any other.
// Values are compared byte for byte, so letter case and spaces count, while the string type does
// not: the same bytes as PrintableString and as UTF8String are equal.
int X509_NAME_cmp(const X509_NAME* a, const X509_NAME* b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  const int n = stack_num(a->entries);
  // The count decides first, so a name of two entries sorts before one of three whatever they
  // contain. Past this point both stacks have n entries and one index serves both.
  int d = n - stack_num(b->entries);
  if (d != 0) return d;
  for (int i = n - 1; i >= 0; --i) {
    const X509_NAME_ENTRY* na = stack_value(a->entries, i);
    const X509_NAME_ENTRY* nb = stack_value(b->entries, i);
    const ::ASN1_STRING* va = na->value;
    const ::ASN1_STRING* vb = nb->value;
    const int la = va != nullptr ? va->length : 0;
    const int lb = vb != nullptr ? vb->length : 0;
    // A shorter value sorts first: "Z" comes before "AA" because 1 - 2 is negative. Equal lengths
    // also make the memcmp below stay within both values; a missing value counts as empty.
    d = la - lb;
    if (d != 0) return d;
    if (la > 0) {
      d = std::memcmp(va->data, vb->data, static_cast<size_t>(la));
      if (d != 0) return d;
    }
    // The RDN index tells apart names with the same values grouped differently into multi-valued
    // RDNs.
    d = na->set - nb->set;
    if (d != 0) return d;
  }
  // Attribute types are compared in a pass of their own, so a difference in any value or grouping
  // outranks a difference in type.
  for (int i = n - 1; i >= 0; --i) {
    d = OBJ_cmp(stack_value(a->entries, i)->object, stack_value(b->entries, i)->object);
    if (d != 0) return d;
  }
  return 0;
}

int X509_issuer_name_cmp(const X509* a, const X509* b) {
  return X509_NAME_cmp(X509_get_issuer_name(a), X509_get_issuer_name(b));
}

int X509_subject_name_cmp(const X509* a, const X509* b) {
  return X509_NAME_cmp(X509_get_subject_name(a), X509_get_subject_name(b));
}

// Orders CRLs by issuer only, so two different CRLs of one issuer compare equal. A CRL without a
// body is treated as having a NULL issuer and sorts first.
int X509_CRL_cmp(const X509_CRL* a, const X509_CRL* b) {
  const X509_NAME* ia = a != nullptr && a->crl != nullptr ? a->crl->issuer : nullptr;
  const X509_NAME* ib = b != nullptr && b->crl != nullptr ? b->crl->issuer : nullptr;
  return X509_NAME_cmp(ia, ib);
}

int X509_issuer_and_serial_cmp(const X509* a, const X509* b) {
  const ::ASN1_INTEGER* sa = X509_get_serialNumber(a);
  const ::ASN1_INTEGER* sb = X509_get_serialNumber(b);
  // With both serials missing the issuer names decide; with one missing, the certificate lacking
  // it sorts first.
  if (sa == nullptr || sb == nullptr) return sa == sb ? X509_issuer_name_cmp(a, b) : (sa == nullptr ? -1 : 1);
  const int d = ::ASN1_STRING_cmp(sa, sb);
  if (d != 0) return d;
  return X509_issuer_name_cmp(a, b);
}

// Encodes both certificates into memory BIOs and compares the bytes. The result tells only same
// from different and cannot be used for sorting.
int X509_compare(X509* a, X509* b) {
  if (a == nullptr || b == nullptr) return -1;
  ::BIO* ma = BIO_s_mem() != nullptr ? ::BIO_new(BIO_s_mem()) : nullptr;
  ::BIO* mb = BIO_s_mem() != nullptr ? ::BIO_new(BIO_s_mem()) : nullptr;
  int r = -1;
  if (ma != nullptr && mb != nullptr && i2d_X509_bio(ma, a) == 1 && i2d_X509_bio(mb, b) == 1) {
    char* pa = nullptr;
    char* pb = nullptr;
    const long la = ::BIO_ctrl(ma, BIO_CTRL_INFO, 0, &pa);
    const long lb = ::BIO_ctrl(mb, BIO_CTRL_INFO, 0, &pb);
    // Lengths must agree before memcmp may read la bytes from both buffers, and an empty encoding
    // is not accepted as a match.
    if (la == lb && la > 0 && pa != nullptr && pb != nullptr && std::memcmp(pa, pb, static_cast<size_t>(la)) == 0)
      r = 0;
  }
  if (ma != nullptr) ::BIO_free(ma);
  if (mb != nullptr) ::BIO_free(mb);
  return r;
}

int X509_CRL_compare(const X509_CRL* a, const X509_CRL* b) {
  if (a == nullptr || b == nullptr || a->signature == nullptr || b->signature == nullptr) return -1;
  return ::ASN1_STRING_cmp(a->signature, b->signature) == 0 ? 0 : -1;
}

// Returns 1 for equal, the reverse of the other comparisons here. The types must agree before the
// key union is read, since the type selects which member is valid.
int EVP_PKEY_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
  if (a == nullptr || b == nullptr || a->type != b->type || a->key.ptr == nullptr || b->key.ptr == nullptr)
    return 0;
  switch (a->type) {
    case NID_RSAEncryption: return rsa_same(a, b) ? 1 : 0;
    case NID_DSA: return dsa_same(a, b) ? 1 : 0;
    case NID_R3410:
    case NID_R3410_CP: return bn_same(a->key.gosts->y, b->key.gosts->y) ? 1 : 0;
    default:
      if (is_ec(a->type)) return point_same(a->key.ecgost, b->key.ecgost) ? 1 : 0;
      return 0;
  }
}

unsigned long X509_NAME_hash(X509_NAME* name) {
  unsigned char md[16];
  unsigned int n = 0;
  // 0 doubles as the failure value, so a caller cannot tell it from a digest whose first four
  // bytes are zero.
  if (name == nullptr || X509_NAME_digest(name, EVP_md5(), md, &n) != 1 || n != 16) return 0;
  return md5_word(md);
}

unsigned long X509_subject_name_hash(X509* x) { return X509_NAME_hash(X509_get_subject_name(x)); }
unsigned long X509_issuer_name_hash(X509* x) { return X509_NAME_hash(X509_get_issuer_name(x)); }

unsigned long X509_issuer_and_serial_hash(X509* x) {
  if (body(x) == nullptr) return 0;
  char text[1024];
  if (X509_NAME_oneline(X509_get_issuer_name(x), text, sizeof text) == nullptr) return 0;
  EVP_MD_CTX ctx;
  // The context starts zeroed and is cleaned up on every path after this point, including a failed
  // init.
  std::memset(&ctx, 0, sizeof ctx);
  unsigned char md[16];
  unsigned int n = 0;
  const ::ASN1_INTEGER* serial = X509_get_serialNumber(x);
  int ok = EVP_DigestInit(&ctx, EVP_md5());
  ok = ok && EVP_DigestUpdate(&ctx, text, std::strlen(text));
  if (ok && serial != nullptr && serial->length > 0)
    ok = EVP_DigestUpdate(&ctx, serial->data, static_cast<size_t>(serial->length));
  ok = ok && EVP_DigestFinal(&ctx, md, &n);
  EVP_MD_CTX_cleanup(&ctx);
  return ok && n == 16 ? md5_word(md) : 0;
}

// Compares the public parts held in both keys; the private value itself is not examined. A missing
// key on either side returns 0 without an error being raised here.
int X509_check_private_key(const X509* x, const EVP_PKEY* pkey) {
  if (pkey == nullptr) return 0;
  EVP_PKEY* own = X509_get_pubkey(x);
  if (own == nullptr) return 0;
  // reason stays 0 only on a match; every other outcome sets a code, which is raised once after
  // the key has been released.
  int reason = 0;
  if (own->type != pkey->type) {
    reason = X509_R_KEY_TYPE_MISMATCH;
  } else if (own->key.ptr == nullptr || pkey->key.ptr == nullptr) {
    reason = X509_R_KEY_VALUES_MISMATCH;
  } else {
    bool same = false;
    switch (own->type) {
      case NID_RSAEncryption: same = rsa_same(own, pkey); break;
      case NID_DSA: same = dsa_same(own, pkey); break;
      case NID_R3410: same = bn_same(own->key.gosts->y, pkey->key.gosts->y); break;
      case NID_R3410_CP: {
        const GOSTS* a = own->key.gosts;
        const GOSTS* b = pkey->key.gosts;
        // For this type the key must also agree in its signature and hash parameter sets, not just
        // in the public value.
        same = bn_same(a->y, b->y) && a->sign_paramset == b->sign_paramset && a->hash_paramset == b->hash_paramset;
        break;
      }
      // DH keys are not compared at all, so even identical ones end with this reason and a result
      // of 0.
      case NID_dhKeyAgreement: reason = X509_R_CANT_CHECK_DH_KEY; break;
      default:
        if (is_ec(own->type)) {
          const ECGOST* a = own->key.ecgost;
          const ECGOST* b = pkey->key.ecgost;
          // The curve is checked before the point, because equal coordinates mean the same key
          // only on the same curve.
          same = ECURVE_cmp(a->curve, b->curve) == 0 && point_same(a, b);
          // The signature and hash identifiers are compared for all EC types but NID_ECR3410.
          if (own->type != NID_ECR3410) same = same && a->sign_nid == b->sign_nid && a->hash_nid == b->hash_nid;
        } else {
          reason = X509_R_UNKNOWN_KEY_TYPE;
        }
    }
    // A more specific reason set above is kept; this one covers only keys that were compared and
    // differed.
    if (reason == 0 && !same) reason = X509_R_KEY_VALUES_MISMATCH;
  }
  // own is a reference taken by X509_get_pubkey, so it is released on both outcomes.
  EVP_PKEY_free(own);
  if (reason == 0) return 1;
  VORNA_ERR(ERR_LIB_X509, X509_F_X509_CHECK_PRIVATE_KEY, reason);
  return 0;
}

int X509_get_keyid(const X509* x, const EVP_MD* md, unsigned char* out, unsigned int* outlen) {
  // Only the contents of the key bit string are hashed, without the algorithm identifier or the
  // DER header around them.
  const ::ASN1_STRING* bits = body(x) != nullptr && body(x)->key != nullptr ? body(x)->key->public_key : nullptr;
  if (bits == nullptr || md == nullptr || out == nullptr) {
    VORNA_ERR(ERR_LIB_X509, X509_F_X509_GET_KEYID, ERR_R_INVALID_PARAMETER);
    return 0;
  }
  EVP_MD_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  unsigned int n = 0;
  int ok = EVP_DigestInit(&ctx, md);
  if (ok && bits->length > 0) ok = EVP_DigestUpdate(&ctx, bits->data, static_cast<size_t>(bits->length));
  // out needs room for the full digest of md, since no size is passed in.
  ok = ok && EVP_DigestFinal(&ctx, out, &n);
  EVP_MD_CTX_cleanup(&ctx);
  // A digest failure leaves outlen unwritten, and unlike a bad argument it raises no error here.
  if (!ok) return 0;
  if (outlen != nullptr) *outlen = n;
  return 1;
}

}  // namespace vorna
