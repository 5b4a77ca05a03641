// The certificate type word: the key's type, what its key usage allows, the
// type of the key that signed the certificate, and the short-key bit.
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_key_usage.hpp"
#include "core/obj_mac.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

namespace {

// Each value is 1 shifted by the bit's number in the KeyUsage BIT STRING: digitalSignature is bit
// 0, keyEncipherment bit 2 (1 << 2 = 4), keyAgreement bit 4 (1 << 4 = 16).
constexpr unsigned long KU_DIGITAL_SIGNATURE = 1;
constexpr unsigned long KU_KEY_ENCIPHERMENT = 4;
constexpr unsigned long KU_KEY_AGREEMENT = 16;

// Both GOST 2012 key sizes share one signer bit. An unknown type gives 0, which adds nothing to
// the word.
int signing_bit(int key_type) {
  switch (key_type) {
    case NID_RSAEncryption: return EVP_PKS_RSA;
    case NID_DSA: return EVP_PKS_DSA;
    case NID_R3410: return EVP_PKS_R3410;
    case NID_ECR3410: return EVP_PKS_ECR3410;
    case NID_R3410_CP: return EVP_PKS_R3410_CP;
    case NID_ECR3410_CP: return EVP_PKS_ECR3410_CP;
    case NID_id_tc26_gost3410_12_256:
    case NID_id_tc26_gost3410_12_512: return EVP_PKS_GOST2012;
    default: return 0;
  }
}

}  // namespace

int X509_certificate_type(const X509* x, const EVP_PKEY* pkey, int flags) {
  if (x == nullptr) return 0;
  // Holds only a key fetched here; a key passed in stays the caller's, and the free at the end
  // then gets NULL.
  EVP_PKEY* made = nullptr;
  const EVP_PKEY* pk = pkey;
  if (pk == nullptr) {
    made = X509_get_pubkey(x);
    pk = made;
  }
  if (pk == nullptr) return 0;
  // Without flag 1 the certificate's key usage is not consulted and every use counts as allowed.
  const unsigned long usage = (flags & 1) != 0 ? X509_get_key_usage(const_cast<X509*>(x)) : 0xFFFFFFFFUL;
  const bool sign = (usage & KU_DIGITAL_SIGNATURE) != 0;
  const bool enc = (usage & KU_KEY_ENCIPHERMENT) != 0;
  const bool agree = (usage & KU_KEY_AGREEMENT) != 0;
  int word = 0;
  int kbit = 0;
  switch (pk->type) {
    case NID_RSAEncryption:
      word = EVP_PK_RSA;
      if (sign) word |= EVP_PKT_SIGN;
      if (enc) word |= EVP_PKT_ENC;
      break;
    // A DH key is marked for exchange whatever the key usage says.
    case NID_dhKeyAgreement: word = EVP_PK_DH | EVP_PKT_EXCH; break;
    case NID_DSA: kbit = EVP_PK_DSA; break;
    case NID_R3410: kbit = EVP_PK_R3410; break;
    case NID_ECR3410: kbit = EVP_PK_ECR3410; break;
    case NID_R3410_CP: kbit = EVP_PK_R3410_CP; break;
    case NID_ECR3410_CP:
    case NID_id_tc26_gost3410_12_256:
    case NID_id_tc26_gost3410_12_512:
      word = pk->type == NID_ECR3410_CP           ? EVP_PK_ECR3410_CP
             : pk->type == NID_id_tc26_gost3410_12_256 ? EVP_PK_GOST2012_256
                                                       : EVP_PK_GOST2012_512;
      if (sign) word |= EVP_PKT_SIGN;
      // Encipherment counts as exchange for these keys, but not for the kbit group below: with
      // usage 4 alone, an NID_ECR3410_CP key gets EVP_PKT_EXCH and an NID_ECR3410 key does not.
      if (agree || enc) word |= EVP_PKT_EXCH;
      break;
    default: break;
  }
  if (kbit != 0) {
    word = kbit;
    if (sign) word |= EVP_PKT_SIGN;
    if (agree) word |= EVP_PKT_EXCH;
  }
  // This part depends on the algorithm the certificate was signed with, not on pk, so the two may
  // name different key types.
  if (x->sig_alg != nullptr) word |= signing_bit(EVP_PKEY_type(OBJ_obj2nid(x->sig_alg->algorithm)));
  if ((pk->type == NID_RSAEncryption || pk->type == NID_DSA || pk->type == NID_dhKeyAgreement) &&
      EVP_PKEY_size(pk) <= 512)
    word |= EVP_PKT_EXP;
  EVP_PKEY_free(made);
  return word;
}

}  // namespace vorna
