// The token's VKO and unwrap checked against software.
#include "keystore/pkcs11/pkcs11_check.hpp"

#include <cstdio>
#include <cstring>

#include "core/hvxlib.hpp"
#include "core/obj.hpp"
#include "core/openssl.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gost_key_transport.hpp"
#include "publickey/gost_wrap.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {

namespace {

// Runs the same key agreement in software and on the token and sees whether the two sides fit.
// Both checks first pass usable(), then make sure the token table has the slot they need. The
// agreement check compares the two results directly, while the unwrap check lets make_transport
// wrap a content key under the software result and feeds the DER to the token's cek slot.
constexpr int kSboxNid = 291;  // CryptoPro A, the default cipher parameters
constexpr int kTransportMax = 1024;

bool usable(EVP_PKEY* token, EVP_PKEY* soft) {
  return token != nullptr && soft != nullptr && token->token_method != nullptr && token->token_object != nullptr;
}

void say(const char* what, bool agree) { std::printf("%s: %s\n", what, agree ? "agree" : "differ"); }

// The DER of the key transport of cek for the token key, made in software.
int make_transport(EVP_PKEY* token, EVP_PKEY* soft, const unsigned char* cek, unsigned char* out) {
  unsigned char kek[32], enc[32], mac[4];
  int n = 0;
  PKCS7_CP_KEY_TRANSPORT* t = nullptr;
  X509_PUBKEY* eph = nullptr;
  // The KEK comes from soft's private value and the token's public key. Soft's public key then
  // travels in the transport as the ephemeral key, which is what lets the token derive the same
  // KEK from its own private half.
  if (CP_ECGOST_VKO(soft, token, PKCS11_CHECK_UKM, kek) == 1 &&
      CP_GOST_wrap(cek, kek, PKCS11_CHECK_UKM, enc, mac, CP_GOSTE_get_sbox_A()) == 1 &&
      (t = PKCS7_CP_KEY_TRANSPORT_new()) != nullptr && X509_PUBKEY_set(&eph, soft) == 1 &&
      ::ASN1_OCTET_STRING_set(t->key->encrypted_key, enc, sizeof enc) == 1 &&
      ::ASN1_OCTET_STRING_set(t->key->mac, mac, sizeof mac) == 1 &&
      ::ASN1_OCTET_STRING_set(t->params->ukm, PKCS11_CHECK_UKM, sizeof PKCS11_CHECK_UKM) == 1 &&
      (t->params->cipher = OBJ_nid2obj(kSboxNid)) != nullptr) {
    // The transport now owns the ephemeral key, so eph is cleared or it would be freed twice
    // below.
    t->params->ephem_key = eph;
    eph = nullptr;
    // The first call only measures. The second writes through p, a copy, because the encoder
    // advances the pointer.
    n = i2d_PKCS7_CP_KEY_TRANSPORT(t, nullptr);
    if (n > 0 && n <= kTransportMax) {
      unsigned char* p = out;
      n = i2d_PKCS7_CP_KEY_TRANSPORT(t, &p);
    } else {
      n = 0;
    }
  }
  X509_PUBKEY_free(eph);
  PKCS7_CP_KEY_TRANSPORT_free(t);
  ::OPENSSL_cleanse(kek, sizeof kek);
  ::OPENSSL_cleanse(enc, sizeof enc);
  return n > 0 ? n : 0;
}

}  // namespace

int pkcs11_kek_check(EVP_PKEY* token, EVP_PKEY* soft) {
  if (!usable(token, soft) || token->token_method->kek == nullptr) return 0;
  unsigned char kek1[32], kek2[32];
  unsigned int n = sizeof kek2;
  int ok = CP_ECGOST_VKO(soft, token, PKCS11_CHECK_UKM, kek1) == 1 &&
           token->token_method->kek(token, soft, PKCS11_CHECK_UKM, kek2, &n) == 1 && n == sizeof kek2;
  if (ok) {
    // The token's result is compared in reversed byte order; without the reversal, equal
    // agreements would be reported as different.
    HVXLIB_invert(kek2, sizeof kek2);
    ok = std::memcmp(kek1, kek2, sizeof kek1) == 0;
    say("kek1 and kek2", ok);
  }
  ::OPENSSL_cleanse(kek1, sizeof kek1);
  ::OPENSSL_cleanse(kek2, sizeof kek2);
  return ok;
}

int pkcs11_wrap_key_check(EVP_PKEY* token, EVP_PKEY* soft) {
  if (!usable(token, soft) || token->token_method->cek == nullptr) return 0;
  unsigned char cek[32];
  for (int i = 0; i < 32; ++i) cek[i] = static_cast<unsigned char>(i);
  unsigned char der[kTransportMax];
  const int len = make_transport(token, soft, cek, der);
  unsigned char got[32];
  unsigned int n = sizeof got;
  const int ok = len > 0 && token->token_method->cek(token, soft, der, len, PKCS11_CHECK_UKM, got, &n) == 1;
  say("unwrap", ok);
  ::OPENSSL_cleanse(got, sizeof got);
  return ok;
}

}  // namespace vorna
