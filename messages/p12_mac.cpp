// The integrity MAC of a PFX (RFC 7292 section 5): HMAC over the authenticated
// safe's bytes with a key from the PKCS#12 derivation (ID 3).
#include <cstring>

#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "messages/p7_der.hpp"
#include "messages/pkcs12.hpp"
#include "publickey/hmac.hpp"
#include "publickey/names.hpp"

namespace vorna {

// Sets and checks the password MAC of a PFX. Setting it first installs a fresh record of salt,
// iteration count and digest algorithm in p12->mac; PKCS12_gen_mac then reads those back, derives
// the key and runs HMAC over the authsafes bytes. Verification recomputes through the same
// PKCS12_gen_mac, so both sides agree on defaults. The authsafes must be in place before the MAC
// is set, and a later change to them calls for setting it again.
int PKCS12_setup_mac(PKCS12* p12, int iter, const unsigned char* salt, int saltlen, const EVP_MD* md_type) {
  auto fail = [](int reason) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_SETUP_MAC, reason);
    return 0;
  };
  if (p12 == nullptr || md_type == nullptr || saltlen < 0) return fail(PKCS12_R_INVALID_NULL_ARGUMENT);
  PKCS12_MAC_DATA* mac = PKCS12_MAC_DATA_new();
  if (mac == nullptr) return fail(ERR_R_MALLOC_FAILURE);
  // A count of 1 or less is not stored, and PKCS12_gen_mac reads the missing field as 1.
  if (iter > 1) {
    if ((mac->iter = ::ASN1_INTEGER_new()) == nullptr || ::ASN1_INTEGER_set(mac->iter, iter) != 1) {
      PKCS12_MAC_DATA_free(mac);
      return fail(ERR_R_MALLOC_FAILURE);
    }
  }
  // This applies to a given salt too, which must then hold PKCS12_SALT_LEN bytes.
  if (saltlen == 0) saltlen = PKCS12_SALT_LEN;
  unsigned char buf[256];
  const unsigned char* s = salt;
  if (s == nullptr) {
    if (saltlen > static_cast<int>(sizeof buf) || RAND_bytes(buf, saltlen) != saltlen) {
      PKCS12_MAC_DATA_free(mac);
      return fail(ERR_R_MALLOC_FAILURE);
    }
    s = buf;
  }
  ASN1_OBJECT* alg = OBJ_nid2obj(md_type->type);
  ASN1_TYPE* null_param = ASN1_TYPE_new();
  // Everything that can fail is checked before p12 is touched, so a failure leaves its old MAC
  // record in place.
  if (::ASN1_STRING_set(mac->salt, s, saltlen) != 1 || alg == nullptr || null_param == nullptr) {
    ASN1_TYPE_free(null_param);
    PKCS12_MAC_DATA_free(mac);
    return fail(ERR_R_MALLOC_FAILURE);
  }
  ASN1_TYPE_set(null_param, V_ASN1_NULL, nullptr);
  X509_ALGOR* a = mac->dinfo->algor;
  ASN1_OBJECT_free(a->algorithm);
  a->algorithm = alg;
  ASN1_TYPE_free(a->parameter);
  a->parameter = null_param;
  PKCS12_MAC_DATA_free(p12->mac);
  p12->mac = mac;
  return 1;
}

int PKCS12_gen_mac(PKCS12* p12, const char* pass, int passlen, unsigned char* mac, unsigned int* maclen) {
  auto fail = [](int reason) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_GEN_MAC, reason);
    return 0;
  };
  // Only authsafes of type data are accepted, the form whose integrity rests on a password.
  if (p12 == nullptr || p12->mac == nullptr || p12->mac->dinfo == nullptr || p12->authsafes == nullptr ||
      p12->authsafes->d.data == nullptr || OBJ_obj2nid(p12->authsafes->type) != NID_pkcs7_data)
    return fail(PKCS12_R_INVALID_NULL_ARGUMENT);
  const X509_ALGOR* alg = p12->mac->dinfo->algor;
  // The digest is found from the stored algorithm by way of its NID and short name, so a verified
  // file may use any digest registered under that name.
  const int nid = alg != nullptr && alg->algorithm != nullptr ? OBJ_obj2nid(alg->algorithm) : NID_undef;
  const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
  const EVP_MD* md = sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
  if (md == nullptr) return fail(PKCS12_R_UNKNOWN_DIGEST_ALGORITHM);
  const int iter = p12->mac->iter != nullptr ? static_cast<int>(::ASN1_INTEGER_get(p12->mac->iter)) : 1;
  const ::ASN1_STRING* salt = p12->mac->salt;
  unsigned char key[EVP_MAX_MD_SIZE];
  // The key is as long as the digest output, 20 bytes for SHA-1.
  if (!PKCS12_key_gen_asc(pass, passlen, salt != nullptr ? ::ASN1_STRING_get0_data(salt) : nullptr,
                          salt != nullptr ? ::ASN1_STRING_length(salt) : 0, PKCS12_MAC_ID, iter, md->md_size, key,
                          md)) {
    // The derivation may have filled part of the key before failing, so it is wiped on this path
    // too.
    secure_zero(key, sizeof key);
    return fail(PKCS12_R_KEY_GEN_ERROR);
  }
  const ::ASN1_STRING* data = p12->authsafes->d.data;
  // HMAC runs over the content of the OCTET STRING, without its tag and length bytes.
  const bool ok = HMAC(md, key, md->md_size, ::ASN1_STRING_get0_data(data),
                       static_cast<size_t>(::ASN1_STRING_length(data)), mac, maclen) != nullptr;
  secure_zero(key, sizeof key);
  if (!ok) return fail(PKCS12_R_MAC_GENERATION_ERROR);
  return 1;
}

int PKCS12_set_mac(PKCS12* p12, const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                   const EVP_MD* md_type) {
  if (md_type == nullptr) md_type = EVP_sha1();
  if (!PKCS12_setup_mac(p12, iter, salt, saltlen, md_type)) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_SET_MAC, PKCS12_R_MAC_SETUP_ERROR);
    return 0;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int maclen = 0;
  // From here on a failure leaves the new record in p12 with no computed digest; the old one is
  // already gone.
  if (!PKCS12_gen_mac(p12, pass, passlen, mac, &maclen)) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_SET_MAC, PKCS12_R_MAC_GENERATION_ERROR);
    return 0;
  }
  if (::ASN1_STRING_set(p12->mac->dinfo->digest, mac, static_cast<int>(maclen)) != 1) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_SET_MAC, PKCS12_R_MAC_STRING_SET_ERROR);
    return 0;
  }
  return 1;
}

int PKCS12_verify_mac(PKCS12* p12, const char* pass, int passlen) {
  if (p12 == nullptr || p12->mac == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_VERIFY_MAC, PKCS12_R_MAC_ABSENT);
    return 0;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int maclen = 0;
  if (!PKCS12_gen_mac(p12, pass, passlen, mac, &maclen)) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_VERIFY_MAC, PKCS12_R_MAC_GENERATION_ERROR);
    return 0;
  }
  const ::ASN1_STRING* stored = p12->mac->dinfo != nullptr ? p12->mac->dinfo->digest : nullptr;
  // The lengths must match first, so that the comparison stays within the stored digest.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (stored == nullptr || static_cast<unsigned int>(::ASN1_STRING_length(stored)) != maclen ||
      ::CRYPTO_memcmp(::ASN1_STRING_get0_data(stored), mac, maclen) != 0) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_VERIFY_MAC, PKCS12_R_MAC_VERIFY_ERROR);
    return 0;
  }
  return 1;
}

}  // namespace vorna
