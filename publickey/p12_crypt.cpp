// PKCS12_pbe_crypt, PKCS12_i2d_encrypt, PKCS12_decrypt_d2i and PKCS8_encrypt.
#include "publickey/p12_crypt.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/asn1_frame.hpp"
#include "core/asn1_lib.hpp"
#include "core/charset.hpp"
#include "core/osrand.hpp"
#include "publickey/p5_pbe.hpp"

namespace vorna {
namespace {

// Encrypts and decrypts DER-encoded objects under a password. PKCS12_pbe_crypt does the cipher
// work in both directions: PKCS12_i2d_encrypt encodes an object and sends it through, while
// PKCS12_decrypt_d2i calls attempt, which decrypts and passes the plaintext to decode.
// PKCS8_encrypt builds the algorithm identifier first and encrypts the key under that same
// identifier, so the stored parameters match the ones used. Buffers that held plaintext are wiped
// before they are freed.
void wipe_free(unsigned char* p, int n) {
  if (p == nullptr) return;
  if (n > 0) secure_zero(p, static_cast<size_t>(n));
  std::free(p);
}

// Decodes one value or, with seq, a SEQUENCE OF values into a new stack.
void* decode(PKCS12_d2i_fn d2i, PKCS12_free_fn free_func, const unsigned char* p, long n, bool seq) {
  if (!seq) return d2i(nullptr, &p, n);
  Asn1Header h;
  // The content must fit in what follows the header: with n 30 and hlen 2, a length of 29 is
  // refused because 28 bytes remain.
  if (!asn1_read_header(p, n, &h) || !h.constructed || h.tag != V_ASN1_SEQUENCE || h.cls != V_ASN1_UNIVERSAL ||
      h.indefinite || h.length > n - h.hlen)
    return nullptr;
  const unsigned char* q = p + h.hlen;
  const unsigned char* end = q + h.length;
  ::OPENSSL_STACK* sk = ::OPENSSL_sk_new_null();
  if (sk == nullptr) return nullptr;
  // Each d2i call moves q past one element. An empty SEQUENCE gives an empty stack, not NULL.
  while (q < end) {
    void* v = d2i(nullptr, &q, static_cast<long>(end - q));
    if (v == nullptr || ::OPENSSL_sk_push(sk, v) <= 0) {
      // v is non-null here when the push failed; it is not in the stack yet, so the loop below
      // would miss it.
      if (v != nullptr) free_func(v);
      for (int i = 0; i < ::OPENSSL_sk_num(sk); ++i) free_func(::OPENSSL_sk_value(sk, i));
      ::OPENSSL_sk_free(sk);
      return nullptr;
    }
  }
  return sk;
}

// One decryption and decoding attempt; NULL when either fails (the reason is
// pushed).
void* attempt(const X509_ALGOR* algor, PKCS12_d2i_fn d2i, PKCS12_free_fn free_func, const char* pass, int passlen,
              const ::ASN1_STRING* oct, int seq) {
  unsigned char* out = nullptr;
  int outlen = 0;
  if (PKCS12_pbe_crypt(algor, pass, passlen, ::ASN1_STRING_get0_data(oct), ::ASN1_STRING_length(oct), &out, &outlen,
                       0) == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_DECRYPT_D2I, PKCS12_R_PKCS12_PBE_CRYPT_ERROR);
    return nullptr;
  }
  // The lowest bit of seq alone picks the SEQUENCE OF form. The decoded value must not point into
  // out, which is wiped and freed next.
  void* r = decode(d2i, free_func, out, outlen, (seq & 1) != 0);
  // The plaintext is wiped whatever the flags say.
  wipe_free(out, outlen);
  if (r == nullptr) VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_DECRYPT_D2I, PKCS12_R_DECODE_ERROR);
  return r;
}

}  // namespace

unsigned char* PKCS12_pbe_crypt(const X509_ALGOR* algor, const char* pass, int passlen, const unsigned char* in,
                                int inlen, unsigned char** data, int* datalen, int en_de) {
  // The upper limit on inlen keeps the sum in room within int. Empty input may come with a NULL
  // pointer.
  if (algor == nullptr || data == nullptr || inlen < 0 || (in == nullptr && inlen > 0) ||
      inlen > INT_MAX - EVP_MAX_BLOCK_LENGTH) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PBE_CRYPT, PKCS12_R_PKCS12_ALGOR_CIPHERINIT_ERROR);
    return nullptr;
  }
  EVP_CIPHER_CTX ctx;
  EVP_CIPHER_CTX_init(&ctx);
  if (EVP_PBE_CipherInit(algor->algorithm, pass, passlen, algor->parameter, &ctx, en_de) != 1) {
    EVP_CIPHER_CTX_cleanup(&ctx);
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PBE_CRYPT, PKCS12_R_PKCS12_ALGOR_CIPHERINIT_ERROR);
    return nullptr;
  }
  // The extra block leaves room for padding: 20 bytes encrypted with a padded 8-byte block cipher
  // give n 16 from the update and m 8 from the final call, 24 in all.
  const int room = inlen + EVP_MAX_BLOCK_LENGTH;
  auto* out = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(room)));
  if (out == nullptr) {
    EVP_CIPHER_CTX_cleanup(&ctx);
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PBE_CRYPT, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  int n = 0, m = 0;
  EVP_CipherUpdate(&ctx, out, &n, in, inlen);
  const int fin = EVP_CipherFinal(&ctx, out + n, &m);
  EVP_CIPHER_CTX_cleanup(&ctx);
  // When decrypting, a wrong password commonly shows up here as bad padding. The buffer may
  // already hold decrypted blocks, so its whole size is wiped; *data and *datalen stay as they
  // were.
  if (fin != 1) {
    wipe_free(out, room);
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PBE_CRYPT, PKCS12_R_PKCS12_CIPHERFINAL_ERROR);
    return nullptr;
  }
  if (datalen != nullptr) *datalen = n + m;
  *data = out;
  return out;
}

::ASN1_STRING* PKCS12_i2d_encrypt(const X509_ALGOR* algor, PKCS12_i2d_fn i2d, const char* pass, int passlen, void* obj,
                                  int seq) {
  auto fail = [](int reason) -> ::ASN1_STRING* {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_I2D_ENCRYPT, reason);
    return nullptr;
  };
  if (i2d == nullptr || obj == nullptr) return fail(PKCS12_R_ENCODE_ERROR);
  long total = 0;
  auto* sk = static_cast<::OPENSSL_STACK*>(obj);
  // Measuring pass: elements of 10 and 20 bytes give total 30, and with the two-byte header n
  // becomes 32. An empty stack leaves total 0 and is encoded as a bare header.
  if (seq) {
    for (int i = 0; i < ::OPENSSL_sk_num(sk); ++i) {
      const int l = i2d(::OPENSSL_sk_value(sk, i), nullptr);
      if (l <= 0 || total > INT_MAX / 2) return fail(PKCS12_R_ENCODE_ERROR);
      total += l;
    }
    if (total > INT_MAX / 2) return fail(PKCS12_R_ENCODE_ERROR);
  }
  const int n = seq ? asn1_object_size(1, static_cast<int>(total), V_ASN1_SEQUENCE) : i2d(obj, nullptr);
  if (n <= 0) return fail(PKCS12_R_ENCODE_ERROR);
  auto* der = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  if (der == nullptr) return fail(ERR_R_MALLOC_FAILURE);
  // The encoder advances w while der keeps the start for wiping. Each element must write the
  // length it reported when measured, because der has exactly n bytes.
  unsigned char* w = der;
  if (seq) {
    asn1_put_header(&w, 1, static_cast<int>(total), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    for (int i = 0; i < ::OPENSSL_sk_num(sk); ++i) i2d(::OPENSSL_sk_value(sk, i), &w);
  } else {
    i2d(obj, &w);
  }
  unsigned char* out = nullptr;
  int outlen = 0;
  const bool ok = PKCS12_pbe_crypt(algor, pass, passlen, der, n, &out, &outlen, 1) != nullptr;
  wipe_free(der, n);
  if (!ok) return fail(PKCS12_R_ENCRYPT_ERROR);
  ::ASN1_STRING* oct = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  // out has no owner until ASN1_STRING_set0 hands it to oct, so this path must release it.
  if (oct == nullptr) {
    wipe_free(out, outlen);
    return fail(ERR_R_MALLOC_FAILURE);
  }
  ::ASN1_STRING_set0(oct, out, outlen);
  return oct;
}

void* PKCS12_decrypt_d2i(X509_ALGOR* algor, PKCS12_d2i_fn d2i, PKCS12_free_fn free_func, const char* pass, int passlen,
                         ::ASN1_STRING* oct, int seq) {
  // free_func matters for a SEQUENCE OF, where decode has to release the earlier elements when a
  // later one fails.
  if (algor == nullptr || d2i == nullptr || oct == nullptr || (seq & 1 && free_func == nullptr)) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_DECRYPT_D2I, PKCS12_R_DECODE_ERROR);
    return nullptr;
  }
  if (pass != nullptr && passlen == -1) passlen = static_cast<int>(std::strlen(pass));
  if (pass == nullptr) passlen = 0;
  char* utf8 = nullptr;
  int utf8len = 0;
  if (passlen > 0) {
    utf8 = convert_to_utf8(pass, passlen, &utf8len);
    if (utf8 == nullptr) {
      VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_DECRYPT_D2I, PKCS12_R_PKCS12_PBE_CRYPT_ERROR);
      VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_DECRYPT_D2I, PKCS12_R_DECODE_ERROR);
      return nullptr;
    }
  }
  void* r = attempt(algor, d2i, free_func, utf8 != nullptr ? utf8 : pass, utf8 != nullptr ? utf8len : passlen, oct, seq);
  // A password in the wrong encoding can fail at the padding or, when the padding happens to fit,
  // in decode. attempt returns NULL for both, so either leads to this second try.
  if (r == nullptr) r = attempt(algor, d2i, free_func, pass, passlen, oct, seq);
  if (utf8 != nullptr) {
    secure_zero(utf8, static_cast<size_t>(utf8len));
    std::free(utf8);
  }
  if (r != nullptr) {
    // The first attempt may have pushed errors before the second succeeded. Clearing also drops
    // entries that were queued before this call.
    ERR_clear_error();
    return r;
  }
  VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_DECRYPT_D2I, PKCS12_R_PKCS12_PBE_CRYPT_ERROR);
  VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_DECRYPT_D2I, PKCS12_R_DECODE_ERROR);
  return nullptr;
}

X509_SIG* PKCS8_encrypt(int pbe_nid, const EVP_CIPHER* cipher, const EVP_MD* md, const char* pass, int passlen,
                        const unsigned char* salt, int saltlen, int iter, PKCS8_PRIV_KEY_INFO* p8) {
  X509_ALGOR* algor = pbe_nid == -1 ? PKCS5_pbe2_set(cipher, md, iter, salt, saltlen)
                                    : PKCS5_pbe_set(pbe_nid, iter, salt, saltlen);
  if (algor == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS8_ENCRYPT, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  X509_SIG* sig = X509_SIG_new();
  if (sig == nullptr) {
    X509_ALGOR_free(algor);
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS8_ENCRYPT, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // From here sig owns algor, so the later failure path frees sig alone, whereas the one above had
  // to free algor itself.
  X509_ALGOR_free(sig->algor);
  sig->algor = algor;
  ::ASN1_STRING* oct = PKCS12_i2d_encrypt(
      algor, [](void* a, unsigned char** pp) { return i2d_PKCS8_PRIV_KEY_INFO(static_cast<PKCS8_PRIV_KEY_INFO*>(a), pp); },
      pass, passlen, p8, 0);
  if (oct == nullptr) {
    X509_SIG_free(sig);
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS8_ENCRYPT, PKCS12_R_ENCRYPT_ERROR);
    return nullptr;
  }
  vorna::ASN1_STRING_free(sig->digest);
  sig->digest = oct;
  return sig;
}

}  // namespace vorna
