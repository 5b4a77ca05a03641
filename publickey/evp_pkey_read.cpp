// Reading a private key from a memory buffer in any supported form: the
// forms are tried in a fixed order over one memory stream refilled with the
// data before each try.
#include <cstring>

#include "core/asn1_lib.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/osrand.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/evp_pkey_pending.hpp"
#include "publickey/gosts.hpp"

namespace vorna {

namespace {

constexpr int kPassSize = 1024;

void read_err(int func, int reason) { VORNA_ERR(ERR_LIB_EVP, func, reason); }

// The stream emptied (and wiped) and filled with the data again.
bool refill(::BIO* in, const unsigned char* data, int len) {
  ::BIO_ctrl(in, BIO_CTRL_RESET, 0, nullptr);
  return ::BIO_write(in, data, len) == len;
}

EVP_PKEY* assigned(int type, void* object) {
  if (object == nullptr) return nullptr;
  EVP_PKEY* k = EVP_PKEY_new();
  if (k == nullptr) return nullptr;
  EVP_PKEY_assign(k, type, object);
  k->read_form = 1;
  return k;
}

// One raw DER attempt: the decoder on the refilled stream, into a new record.
EVP_PKEY* raw_attempt(int which, ::BIO* in) {
  switch (which) {
    case 0: {
      ECGOST* k = ASN1_d2i_bio<ECGOST, const unsigned char>(nullptr, d2i_ECGOSTPrivateKey, in, nullptr);
      EVP_PKEY* p = assigned(181, k);
      if (p == nullptr) ECGOST_free(k);
      return p;
    }
    case 1: {
      GOSTS* k = ASN1_d2i_bio<GOSTS, const unsigned char>(nullptr, d2i_R3410PrivateKey, in, nullptr);
      EVP_PKEY* p = assigned(177, k);
      if (p == nullptr) GOSTS_free(k);
      return p;
    }
    case 2: {
      ::ERR_set_mark();
      ::RSA* k = ::d2i_RSAPrivateKey_bio(in, nullptr);
      ::ERR_pop_to_mark();
      EVP_PKEY* p = assigned(6, k);
      if (p == nullptr) ::RSA_free(k);
      return p;
    }
    default: {
      ::ERR_set_mark();
      ::DSA* k = ::d2i_DSAPrivateKey_bio(in, nullptr);
      ::ERR_pop_to_mark();
      EVP_PKEY* p = assigned(116, k);
      if (p == nullptr) ::DSA_free(k);
      return p;
    }
  }
}

void* p8_d2i(void** a, const unsigned char** pp, long length) {
  return d2i_PKCS8_PRIV_KEY_INFO(reinterpret_cast<PKCS8_PRIV_KEY_INFO**>(a), pp, length);
}
void p8_free(void* a) { PKCS8_PRIV_KEY_INFO_free(static_cast<PKCS8_PRIV_KEY_INFO*>(a)); }

// The encrypted PKCS#8 step once an X509_SIG has been read.
EVP_PKEY* read_encrypted(X509_SIG* sig, pem_password_cb cb, void* cb_data, char* pass) {
  if (cb == nullptr) {
    read_err(EVP_F_EVP_PKEY_READ_BUFFER, EVP_R_NO_PASSWORD_CALLBACK);
    return nullptr;
  }
  // The callback's result is its password length: anything outside the
  // buffer is a refusal, never a length to read.
  const int n = cb(pass, kPassSize, 0, cb_data);
  if (n < 1 || n > kPassSize) return nullptr;
  auto* p8 = static_cast<PKCS8_PRIV_KEY_INFO*>(
      PKCS12_decrypt_d2i(sig->algor, p8_d2i, p8_free, pass, n, sig->digest, 2));
  if (p8 == nullptr) return nullptr;
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (key != nullptr) key->read_form = 4;
  return key;
}

EVP_PKEY* read_any(const unsigned char* data, int len, pem_password_cb cb, void* cb_data, char* pass) {
  ::BIO* in = ::BIO_new(BIO_s_mem());
  if (in == nullptr) return nullptr;
  EVP_PKEY* key = nullptr;
  bool decided = false;  // a form was recognised: its result stands
  if (refill(in, data, len)) {
    X509_SIG* sig = ASN1_d2i_bio<X509_SIG, const unsigned char>(nullptr, d2i_X509_SIG, in, nullptr);
    if (sig != nullptr) {
      decided = true;
      key = read_encrypted(sig, cb, cb_data, pass);
      X509_SIG_free(sig);
    }
  }
  if (!decided) {
    ERR_clear_error();
    if (refill(in, data, len)) {
      PKCS8_PRIV_KEY_INFO* p8 =
          ASN1_d2i_bio<PKCS8_PRIV_KEY_INFO, const unsigned char>(nullptr, d2i_PKCS8_PRIV_KEY_INFO, in, nullptr);
      if (p8 != nullptr) {
        decided = true;
        key = EVP_PKCS82PKEY(p8);
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (key != nullptr) key->read_form = 3;
      }
    }
  }
  for (int which = 0; !decided && which < 4; which++) {
    ERR_clear_error();
    key = refill(in, data, len) ? raw_attempt(which, in) : nullptr;
    if (key != nullptr)
      decided = true;
    else
      read_err(EVP_F_EVP_PKEY_READ_DER, ERR_R_INVALID_PARAMETER);
  }
  if (!decided && refill(in, data, len)) key = vorna::PEM_read_bio_PrivateKey(in, nullptr, cb, cb_data);
  ::BIO_free(in);
  return key;
}

}  // namespace

EVP_PKEY* EVP_PKEY_read_buffer(const unsigned char* data, int len, PSE* pse, pem_password_cb cb, void* cb_data) {
  char pass[kPassSize];
  EVP_PKEY* key = data != nullptr && len > 0 ? read_any(data, len, cb, cb_data, pass) : nullptr;
  secure_zero(pass, sizeof pass);
  if (key != nullptr && !EVP_PKEY_generate_pubkey(key, pse)) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  if (key == nullptr) read_err(EVP_F_EVP_PKEY_READ_BUFFER, ERR_R_INVALID_PARAMETER);
  return key;
}

}  // namespace vorna
