// The generic object reader and writer of PEM, with "ANY PRIVATE KEY", and
// the stdio forms.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "certmodel/pem.hpp"
#include "core/bio.hpp"
#include "core/osrand.hpp"
#include "core/obj.hpp"
#include "core/rand.hpp"
#include "publickey/evp_pkey_pending.hpp"
#include "publickey/p12_crypt.hpp"
#include "publickey/p5_pbe.hpp"
#include "publickey/r3410_asn1.hpp"

namespace vorna {
namespace {

// Reads and writes any DER-coded object as a PEM block through codec functions supplied by the
// caller. The reader skips blocks until a label fits, decrypts the body if its header asks for it,
// and decodes it, choosing the key format by the label found when any private key will do. The
// writer encodes into one buffer, optionally encrypts it in place under a password, and emits the
// block. The stdio forms wrap the stream in a BIO and call these.
void put_err(int func, int reason) { VORNA_ERR(ERR_LIB_PEM, func, reason); }

// Must match the branches of read_any_key, whose last branch treats any remaining label as an
// encrypted PKCS#8 key.
bool private_key_label(const std::string& nm) {
  return nm == PEM_STRING_RSA || nm == PEM_STRING_DSA || nm == PEM_STRING_R3410 || nm == PEM_STRING_ECGOST ||
         nm == PEM_STRING_PKCS8 || nm == PEM_STRING_PKCS8INF;
}

// Aliases work one way: asking for "CERTIFICATE" also takes "X509 CERTIFICATE", but asking for the
// old label takes only the old one.
bool accepts(const char* want, const std::string& nm) {
  if (nm == want) return true;
  const std::string w(want);
  if (w == PEM_STRING_EVP_PKEY) return private_key_label(nm);
  if (w == PEM_STRING_X509) return nm == PEM_STRING_X509_OLD;
  if (w == PEM_STRING_X509_REQ) return nm == PEM_STRING_X509_REQ_OLD;
  return false;
}

// Untyped forms of the PKCS#8 codec and release function, as PKCS12_decrypt_d2i takes them.
void* p8_d2i(void** a, const unsigned char** pp, long n) {
  return d2i_PKCS8_PRIV_KEY_INFO(reinterpret_cast<PKCS8_PRIV_KEY_INFO**>(a), pp, n);
}
void p8_free(void* a) { PKCS8_PRIV_KEY_INFO_free(static_cast<PKCS8_PRIV_KEY_INFO*>(a)); }

// Stores a key made here in *x (replacing what was there).
EVP_PKEY* hand_over(EVP_PKEY* key, void** x) {
  // A failed key leaves *x untouched. Otherwise the old value is released, so *x must be
  // initialised; afterwards *x and the return value are the same pointer, with no reference added.
  if (key != nullptr && x != nullptr) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(*x));
    *x = key;
  }
  return key;
}

void* read_any_key(const std::string& nm, const unsigned char* p, long len, void** x, pem_password_cb cb, void* u) {
  const int type = nm == PEM_STRING_RSA      ? 6
                   : nm == PEM_STRING_DSA    ? 116
                   : nm == PEM_STRING_R3410  ? 177
                   : nm == PEM_STRING_ECGOST ? 181
                                             : 0;
  // d2i_PrivateKey receives x itself, so hand_over is needed only for the PKCS#8 forms below.
  if (type != 0) return d2i_PrivateKey(type, reinterpret_cast<EVP_PKEY**>(x), &p, len);
  if (nm == PEM_STRING_PKCS8INF) {
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (p8 == nullptr) return nullptr;
    EVP_PKEY* key = EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (key != nullptr) key->read_form = 3;
    return hand_over(key, x);
  }
  // "ENCRYPTED PRIVATE KEY"
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, len);
  if (sig == nullptr) return nullptr;
  char buf[PEM_BUFSIZE];
  const int klen = cb != nullptr ? cb(buf, PEM_BUFSIZE, 0, u) : def_callback(buf, PEM_BUFSIZE, 0, u);
  // Zero is allowed here, unlike when writing, so a block encrypted under an empty password can
  // still be tried.
  if (klen < 0 || klen > PEM_BUFSIZE) {
    secure_zero(buf, sizeof buf);
    X509_SIG_free(sig);
    put_err(PEM_F_PEM_ASN1_READ_BIO, PEM_R_BAD_PASSWORD_READ);
    return nullptr;
  }
  auto* p8 = static_cast<PKCS8_PRIV_KEY_INFO*>(PKCS12_decrypt_d2i(sig->algor, p8_d2i, p8_free, buf, klen, sig->digest, 2));
  // Wiped before the result is tested, so success and failure are both covered.
  secure_zero(buf, sizeof buf);
  X509_SIG_free(sig);
  if (p8 == nullptr) return nullptr;
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (key != nullptr) key->read_form = 4;
  return hand_over(key, x);
}

// The cipher's short name when the reader can read it back (A-Z, 0-9, "-").
const char* writable_name(const EVP_CIPHER* enc) {
  const char* sn = enc->nid == NID_undef ? nullptr : OBJ_nid2sn(enc->nid);
  if (sn == nullptr || sn[0] == '\0') return nullptr;
  // The name goes into the DEK-Info line. "DES-EDE3-CBC" passes; one lower-case letter gives null,
  // and the writer then reports PEM_R_UNSUPPORTED_CIPHER.
  for (const char* c = sn; *c != '\0'; ++c)
    if (!((*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-')) return nullptr;
  return sn;
}

}  // namespace

void* PEM_ASN1_read_bio(pem_d2i_fn d2i, const char* name, ::BIO* bp, void** x, pem_password_cb cb, void* u) {
  if (name == nullptr || bp == nullptr) {
    put_err(PEM_F_PEM_ASN1_READ_BIO, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  char* nm = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  for (;;) {
    // Also the exit when no block fits; every skipped block was already released below.
    if (!vorna::PEM_read_bio(bp, &nm, &header, &data, &len)) return nullptr;
    if (accepts(name, nm)) break;
    std::free(nm);
    std::free(header);
    // A skipped block may hold a private key, so it is wiped before its release.
    secure_zero(data, static_cast<size_t>(len));
    std::free(data);
  }
  void* ret = nullptr;
  EVP_CIPHER_INFO cipher;
  if (vorna::PEM_get_EVP_CIPHER_INFO(header, &cipher) && vorna::PEM_do_header(&cipher, data, &len, cb, u)) {
    // Decoders advance the pointer they are given; data must keep its start for the wipe and the
    // release.
    const unsigned char* p = data;
    if (std::strcmp(name, PEM_STRING_EVP_PKEY) == 0)
      ret = read_any_key(nm, p, len, x, cb, u);
    else if (d2i != nullptr)
      ret = d2i(x, &p, len);
    if (ret == nullptr) put_err(PEM_F_PEM_ASN1_READ_BIO, ERR_R_ASN1_LIB);
  }
  std::free(nm);
  std::free(header);
  secure_zero(data, static_cast<size_t>(len));
  std::free(data);
  return ret;
}

int PEM_ASN1_write_bio(pem_i2d_fn i2d, const char* name, ::BIO* bp, void* x, const EVP_CIPHER* enc,
                       const unsigned char* kstr, int klen, pem_password_cb cb, void* u) {
  const char* sn = nullptr;
  if (enc != nullptr && (sn = writable_name(enc)) == nullptr) {
    put_err(PEM_F_PEM_ASN1_WRITE_BIO, PEM_R_UNSUPPORTED_CIPHER);
    return 0;
  }
  if (i2d == nullptr || name == nullptr || bp == nullptr) {
    put_err(PEM_F_PEM_ASN1_WRITE_BIO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const int dsize = i2d(x, nullptr);
  // Keeps the sum below within int. The extra room takes the cipher's padding: 112 bytes under a
  // 16-byte block cipher grow to 128.
  if (dsize < 0 || dsize > INT_MAX - 20 - EVP_MAX_BLOCK_LENGTH) {
    put_err(PEM_F_PEM_ASN1_WRITE_BIO, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  const size_t room = static_cast<size_t>(dsize) + 20 + EVP_MAX_BLOCK_LENGTH;
  auto* data = static_cast<unsigned char*>(std::malloc(room));
  if (data == nullptr) {
    put_err(PEM_F_PEM_ASN1_WRITE_BIO, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  unsigned char* w = data;
  int i = i2d(x, &w);
  char buf[PEM_BUFSIZE];
  std::memset(buf, 0, sizeof buf);
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  EVP_CIPHER_CTX ctx;
  EVP_CIPHER_CTX_init(&ctx);
  int ret = 0;
  bool ok = i >= 0;
  if (ok && enc != nullptr) {
    if (kstr == nullptr) {
      klen = cb != nullptr ? cb(buf, PEM_BUFSIZE, 1, u) : def_callback(buf, PEM_BUFSIZE, 1, u);
      if (klen < 1 || klen > PEM_BUFSIZE) {
        put_err(PEM_F_PEM_ASN1_WRITE_BIO, PEM_R_READ_KEY);
        ok = false;
      }
      kstr = reinterpret_cast<unsigned char*>(buf);
    }
    // The IV has the cipher's length (at least 8 bytes); its first 8 bytes
    // are the salt.
    const int ivlen = enc->iv_len > 8 ? enc->iv_len : 8;
    // Success is the full byte count, not 1. An iv_len of 0 still draws 8 bytes for the salt, and
    // 16 draws 16.
    if (ok && RAND_bytes(iv, ivlen) != ivlen) {
      put_err(PEM_F_PEM_ASN1_WRITE_BIO, RAND_R_RAND_LIB);
      ok = false;
    }
    if (ok) {
      // The IV output is null because the random IV is used as it is; the reader derives the same
      // key from the password and the IV in the header.
      EVP_BytesToKey(enc, EVP_md5(), iv, kstr, klen, 1, key, nullptr);
      // buf now changes from password to header text, so this must follow the key derivation. The
      // empty string matters because both header functions append.
      if (kstr == reinterpret_cast<unsigned char*>(buf)) secure_zero(buf, sizeof buf);
      buf[0] = '\0';
      PEM_proc_type(buf, PEM_TYPE_ENCRYPTED);
      PEM_dek_info(buf, sn, ivlen, reinterpret_cast<const char*>(iv));
      int j = 0, k = 0;
      EVP_EncryptInit(&ctx, enc, key, iv);
      // Encrypts in place, with the final block placed right after the j bytes already produced.
      // With 8-byte blocks, 20 bytes give j = 16, k = 8 and a body of 24.
      EVP_EncryptUpdate(&ctx, data, &j, data, i);
      EVP_EncryptFinal(&ctx, data + j, &k);
      i = j + k;
    }
  }
  // The block writer returns a character count, reduced here to 1 or 0.
  if (ok) ret = vorna::PEM_write_bio(bp, name, enc != nullptr ? buf : nullptr, data, i) > 0 ? 1 : 0;
  EVP_CIPHER_CTX_cleanup(&ctx);
  secure_zero(key, sizeof key);
  secure_zero(iv, sizeof iv);
  secure_zero(buf, sizeof buf);
  // Clears the full allocation, including the room for padding, whatever length i ended with.
  secure_zero(data, room);
  std::free(data);
  return ret;
}

void* PEM_ASN1_read(pem_d2i_fn d2i, const char* name, FILE* fp, void** x, pem_password_cb cb, void* u) {
  ::BIO* b = fp == nullptr ? nullptr : vorna::BIO_new_fp(fp, BIO_NOCLOSE);
  if (b == nullptr) {
    put_err(PEM_F_PEM_ASN1_READ, ERR_R_BUF_LIB);
    return nullptr;
  }
  // Errors inside carry the BIO form's function code; only a stream that cannot be wrapped is
  // reported under PEM_F_PEM_ASN1_READ.
  void* r = vorna::PEM_ASN1_read_bio(d2i, name, b, x, cb, u);
  ::BIO_free(b);
  return r;
}

int PEM_ASN1_write(pem_i2d_fn i2d, const char* name, FILE* fp, void* x, const EVP_CIPHER* enc,
                   const unsigned char* kstr, int klen, pem_password_cb cb, void* u) {
  ::BIO* b = fp == nullptr ? nullptr : vorna::BIO_new_fp(fp, BIO_NOCLOSE);
  // Tested before any encoding, so a null stream fails without touching x or asking for a
  // password.
  if (b == nullptr) {
    put_err(PEM_F_PEM_ASN1_WRITE, ERR_R_BUF_LIB);
    return 0;
  }
  const int r = vorna::PEM_ASN1_write_bio(i2d, name, b, x, enc, kstr, klen, cb, u);
  ::BIO_free(b);
  return r;
}

}  // namespace vorna
