/*
 * Turns encoded private keys into reference-counted PKEY records and writes such records out again
 * as PKCS#8 or traditional encodings, in DER or PEM. Reading parses the bytes to an EVP_PKEY and
 * then splits it into a record with type, size and fingerprint; writing encodes the key the record
 * holds. Record and caller share one EVP_PKEY by reference count, so a change made through one is
 * seen by the other. Passwords given as bytes are wrapped in a BUFFER and served through a
 * callback, so both kinds of entry point take the same path.
 */
#include "keystore/pkey.hpp"

#include <cstdlib>
#include <cstring>

#include "certmodel/finger_print.hpp"
#include "certmodel/pem.hpp"
#include "core/bio.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "core/util.hpp"
#include "core/x509_algor.hpp"
#include "keystore/cadb_err.hpp"
#include "publickey/evp_cipher.hpp"
#include "publickey/gosts.hpp"
#include "publickey/p12_crypt.hpp"
#include "publickey/p8_pkey.hpp"
#include "publickey/r3410_asn1.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {
namespace {

constexpr int kWritePassSize = 4096;
constexpr int kPbeIter = 2048;

void put(int func, int reason) { VORNA_ERR(ERR_LIB_CADB, func, reason); }

// The record type of an EVP_PKEY type, 0 for a type no record takes.
int record_type(int evp_type) {
  switch (evp_type) {
    // RSA is the one type that is renumbered: a key of type 6 gives a record of type 19. The
    // encoders below go by the key's own type, not by the record's.
    case 6: return 19;
    case 116: case 177: case 181: case 271: case 272: case 388: case 389: return evp_type;
    default: return 0;
  }
}

// The public key must encode as SubjectPublicKeyInfo with the parameters
// written out; the key's own save-parameters word is kept.
bool spki_encodes(EVP_PKEY* evp) {
  const int saved = evp->save_parameters;
  evp->save_parameters = 1;
  X509_PUBKEY* spki = nullptr;
  // The encoding is made only to see whether it works and is freed at once. The saved word is put
  // back on success and failure alike, as the key belongs to the caller.
  const int ok = X509_PUBKEY_set(&spki, evp);
  X509_PUBKEY_free(spki);
  evp->save_parameters = saved;
  return ok == 1;
}

// A record for evp: with full set the public key is completed, checked and
// fingerprinted; the record takes its own reference on evp.
PKEY* split(EVP_PKEY* evp, PSE* pse, bool full) {
  if (evp == nullptr) {
    put(CADB_F_PKEY_SPLIT, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  const int type = record_type(evp->type);
  if (type == 0) {
    put(CADB_F_PKEY_SPLIT, CADB_R_NESTED);
    return nullptr;
  }
  PKEY* r = PKEY_new();
  if (r == nullptr) return nullptr;
  r->type = type;
  // A private value that is present but zero is noted before the public key is generated, so the
  // flag describes the key as it came in. A missing value sets no flag.
  if (full && type == 177 && evp->key.gosts != nullptr && evp->key.gosts->x != nullptr &&
      BN_num_bits(evp->key.gosts->x) == 0)
    r->flags = PKEY_FLAG_ZERO_X;
  if (full && !EVP_PKEY_generate_pubkey(evp, pse)) {
    put(CADB_F_PKEY_SPLIT, CADB_R_NESTED);
    PKEY_free(r);
    return nullptr;
  }
  // The size is read after the public key has been completed. A light record gets type and size
  // but neither check nor fingerprint, which stays null.
  r->bits = EVP_PKEY_bits(evp);
  if (full) {
    if (!spki_encodes(evp) || (r->fingerprint = EVP_PKEY_get_finger_print(evp)) == nullptr) {
      put(CADB_F_PKEY_SPLIT, CADB_R_NESTED);
      PKEY_free(r);
      return nullptr;
    }
  }
  // The reference is taken last. On the failure paths above r->key is still null, so freeing the
  // record leaves the caller's count on evp alone.
  CRYPTO_add(&evp->references, 1, CRYPTO_LOCK_EVP_PKEY);
  r->key = evp;
  return r;
}

// The bytes of a memory stream as a new BUFFER.
BUFFER* take(::BIO* b) {
  char* p = nullptr;
  // The pointer leads into the stream's own memory, so the bytes must be copied before the stream
  // is freed. The upper bound keeps the cast to int from overflowing.
  const long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
  return p != nullptr && n > 0 && n < INT_MAX ? BUFFER_fill(p, static_cast<int>(n)) : nullptr;
}

int i2d_pkey(void* x, unsigned char** pp) { return i2d_PrivateKey(static_cast<EVP_PKEY*>(x), pp); }

const char* traditional_label(int type) {
  // Both RSA numbers share a label. Types without one, such as 271 and 388, have no traditional
  // PEM form here.
  switch (type) {
    case 6: case 19: return "RSA PRIVATE KEY";
    case 116: return "DSA PRIVATE KEY";
    case 177: return "R3410 PRIVATE KEY";
    case 181: return "ECGOST PRIVATE KEY";
    default: return nullptr;
  }
}

bool gost_pbe(int type) { return type == 177 || type == 181 || type == 271 || type == 272; }

// Asks the callback for the writing password into pass (kWritePassSize
// bytes); its length, or -1. An answer beyond the buffer is a failure.
int write_passwd(pem_password_cb cb, void* user_data, char* pass) {
  std::memset(pass, 0, kWritePassSize);
  const int n = cb(pass, kWritePassSize, 1, user_data);
  // An answer of exactly 4096 is accepted because the length travels with the bytes and no NUL is
  // needed; 4097 or a negative answer gives -1.
  return n < 0 || n > kWritePassSize ? -1 : n;
}

BUFFER* encode_pkcs8(EVP_PKEY* evp, int format, pem_password_cb cb, void* user_data) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(evp);
  if (p8 == nullptr) return nullptr;
  BUFFER* out = nullptr;
  ::BIO* b = ::BIO_new(BIO_s_mem());
  // Without a callback the key is written unencrypted. With one, a refused password or a failed
  // allocation leaves out null, so the plain form never replaces the encrypted one.
  if (b != nullptr && cb == nullptr) {
    if (format == PKEY_FORMAT_PEM)
      out = vorna::PEM_write_bio_PKCS8_PRIV_KEY_INFO(b, p8) ? take(b) : nullptr;
    else
      out = vorna::i2d_PKCS8_PRIV_KEY_INFO_bio(b, p8) > 0 ? take(b) : nullptr;
  } else if (b != nullptr) {
    char* pass = static_cast<char*>(std::malloc(kWritePassSize));
    const int n = pass != nullptr ? write_passwd(cb, user_data, pass) : -1;
    int ulen = 0;
    // This form takes the password as UTF-8, whereas the traditional form uses the callback's
    // bytes as they are. A password outside ASCII can thus give different key material in the two
    // forms.
    char* utf8 = n >= 0 ? convert_to_utf8(pass, n, &ulen) : nullptr;
    // An empty password is valid: if its conversion yields nothing, a one-byte empty string stands
    // in so that encryption still takes place with length 0.
    if (n == 0 && utf8 == nullptr) utf8 = static_cast<char*>(std::calloc(1, 1));
    if (utf8 != nullptr) {
      // The key type picks cipher and hash together: 177, 181, 271 and 272 get the EVP_rus pair,
      // all others triple DES with SHA-1.
      const bool gost = gost_pbe(evp->type);
      X509_SIG* sig = PKCS8_encrypt(-1, gost ? EVP_rus_gfb() : EVP_des_ede3_cbc(), gost ? EVP_rus_hash() : EVP_sha1(),
                                    utf8, ulen, nullptr, 0, kPbeIter, p8);
      if (sig != nullptr) {
        if (format == PKEY_FORMAT_PEM)
          out = vorna::PEM_write_bio_PKCS8(b, sig) ? take(b) : nullptr;
        else
          out = x2der(sig, reinterpret_cast<::i2d_of_void*>(i2d_X509_SIG));
        X509_SIG_free(sig);
      }
      secure_zero(utf8, static_cast<size_t>(ulen));
      std::free(utf8);
    }
    if (pass != nullptr) {
      // The full buffer is wiped, since after a refused answer n doesn't tell how much the
      // callback wrote.
      secure_zero(pass, kWritePassSize);
      std::free(pass);
    }
  }
  ::BIO_free(b);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

BUFFER* encode_traditional(EVP_PKEY* evp, int format, pem_password_cb cb, void* user_data) {
  // Traditional DER has no place for encryption parameters, so the callback is not asked and the
  // output is the plain key.
  if (format != PKEY_FORMAT_PEM) return x2der(evp, reinterpret_cast<::i2d_of_void*>(i2d_pkey));
  const char* label = traditional_label(evp->type);
  if (label == nullptr) {
    i2d_PrivateKey(evp, nullptr);  // queues the codec's own refusal
    return nullptr;
  }
  ::BIO* b = ::BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  BUFFER* out = nullptr;
  if (cb == nullptr) {
    if (PEM_ASN1_write_bio(i2d_pkey, label, b, evp, nullptr, nullptr, 0, nullptr, nullptr)) out = take(b);
  } else {
    char* pass = static_cast<char*>(std::malloc(kWritePassSize));
    const int n = pass != nullptr ? write_passwd(cb, user_data, pass) : -1;
    // Testing two types is enough here: 271 and 272 have no label and have already been turned
    // away.
    const EVP_CIPHER* enc = evp->type == 177 || evp->type == 181 ? EVP_rus_gfb() : EVP_des_ede3_cbc();
    if (n >= 0 && PEM_ASN1_write_bio(i2d_pkey, label, b, evp, enc, reinterpret_cast<unsigned char*>(pass), n,
                                     nullptr, nullptr))
      out = take(b);
    if (pass != nullptr) {
      secure_zero(pass, kWritePassSize);
      std::free(pass);
    }
  }
  ::BIO_free(b);
  return out;
}

}  // namespace

PKEY* PKEY_new() {
  // Zeroed memory leaves key and fingerprint null, so a half-built record can go to PKEY_free at
  // any point.
  auto* r = static_cast<PKEY*>(std::calloc(1, sizeof(PKEY)));
  if (r == nullptr) {
    put(CADB_F_PKEY_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  r->references = 1;
  return r;
}

void PKEY_free(PKEY* pkey) {
  if (pkey == nullptr) return;
  // Only the last holder goes on. The record's count is separate from that of the EVP_PKEY, which
  // loses one reference here and lives on if others hold it.
  if (CRYPTO_add(&pkey->references, -1, CRYPTO_LOCK_X509_PKEY) > 0) return;
  EVP_PKEY_free(pkey->key);
  BUFFER_free(pkey->fingerprint);
  secure_zero(pkey, sizeof *pkey);
  std::free(pkey);
}

// The third argument is ignored.
PKEY* PKEY_split(EVP_PKEY* evp, PSE* pse, int) { return split(evp, pse, true); }

PKEY* PKEY_split_light(EVP_PKEY* evp) { return split(evp, nullptr, false); }

PKEY* PKEY_read_cb(const unsigned char* data, int len, PSE* pse, pem_password_cb cb, void* user_data) {
  EVP_PKEY* evp = EVP_PKEY_read_buffer(data, len, pse, cb, user_data);
  if (evp == nullptr) {
    put(CADB_F_PKEY_READ_BUFFER, CADB_R_NESTED);
    return nullptr;
  }
  PKEY* r = PKEY_split(evp, pse, -1);
  // Dropping the local reference makes the record the key's only owner. If the split failed, this
  // frees the key itself.
  EVP_PKEY_free(evp);
  return r;
}

PKEY* PKEY_read(const unsigned char* data, int len, PSE* pse, const unsigned char* passwd, int passwd_len) {
  if (passwd == nullptr) return PKEY_read_cb(data, len, pse, nullptr, nullptr);
  BUFFER* pw = BUFFER_fill(passwd, passwd_len);
  if (pw == nullptr) {
    put(CADB_F_PKEY_READ_BUFFER, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The first attempt uses the password as given. If the second fails too, only its errors remain
  // in the queue.
  PKEY* r = PKEY_read_cb(data, len, pse, CADB_userdata_passwd_cb, pw);
  if (r == nullptr) {
    // Keys protected through the zero-filling callback open with it only.
    ERR_clear_error();
    r = PKEY_read_cb(data, len, pse, CADB_userdata_passwd_cb_buggy, pw);
  }
  BUFFER_free(pw);
  return r;
}

BUFFER* PKEY_get_cb(PKEY* pkey, int format, int form, PSE* pse, pem_password_cb cb, void* user_data) {
  if (pkey == nullptr || pkey->key == nullptr) {
    put(CADB_F_PRIVATE_KEY_WRITE, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  EVP_PKEY* evp = pkey->key;
  // With a PSE the shared key is encrypted in place for the time of the encoding, so the bytes
  // written hold the protected form and other holders see it meanwhile.
  if (pse != nullptr && !EVP_PKEY_encrypt_opaque(evp, pse)) {
    put(CADB_F_PRIVATE_KEY_WRITE, CADB_R_NESTED);
    return nullptr;
  }
  BUFFER* out = form == PKEY_FORM_TRADITIONAL ? encode_traditional(evp, format, cb, user_data)
                                              : encode_pkcs8(evp, format, cb, user_data);
  // This runs even when encoding failed, to bring the key back to its usable form. If that does
  // not succeed, a finished encoding is discarded and the call fails.
  if (pse != nullptr && !EVP_PKEY_decrypt_opaque(evp, pse)) {
    BUFFER_free(out);
    out = nullptr;
  }
  if (out == nullptr) put(CADB_F_PRIVATE_KEY_WRITE, CADB_R_NESTED);
  return out;
}

BUFFER* PKEY_get(PKEY* pkey, int format, int form, PSE* pse, const unsigned char* passwd, int passwd_len) {
  if (passwd == nullptr) return PKEY_get_cb(pkey, format, form, pse, nullptr, nullptr);
  BUFFER* pw = BUFFER_fill(passwd, passwd_len);
  if (pw == nullptr) {
    put(CADB_F_PRIVATE_KEY_WRITE, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  BUFFER* out = PKEY_get_cb(pkey, format, form, pse, CADB_userdata_passwd_cb, pw);
  BUFFER_free(pw);
  return out;
}

int PKEY_algorithm(const unsigned char* data, int len, const unsigned char* passwd, int passwd_len) {
  BUFFER* pw = passwd != nullptr ? BUFFER_fill(passwd, passwd_len) : nullptr;
  pem_password_cb cbs[2] = {CADB_userdata_passwd_cb, CADB_userdata_passwd_cb_buggy};
  int type = 0;
  // With a password both callbacks are tried in the order PKEY_read uses; without one there is a
  // single pass and no callback. The loop ends at the first key that opens.
  for (int i = 0; i < (pw != nullptr ? 2 : 1) && type == 0; i++) {
    EVP_PKEY* evp = EVP_PKEY_read_buffer(data, len, nullptr, pw != nullptr ? cbs[i] : nullptr, pw);
    // Errors are dropped on every pass, so unreadable input shows only as the result 0. The result
    // is the key's own type, so RSA may come back as 6 where a record would say 19.
    ERR_clear_error();
    if (evp != nullptr) type = evp->type;
    EVP_PKEY_free(evp);
  }
  BUFFER_free(pw);
  return type;
}

int PKEY_set_params_type(PKEY* pkey, int value) {
  if (pkey == nullptr || pkey->key == nullptr) {
    put(CADB_F_PKEY_SPLIT, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  EVP_PKEY_save_parameters(pkey->key, value);
  // The direct assignment makes the word hold the value whatever the key type. The key is shared,
  // so its other holders are affected too.
  pkey->key->save_parameters = value;
  return 1;
}

}  // namespace vorna
