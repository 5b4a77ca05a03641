// The classic digests over libcrypto's low-level calls, with the RSA (and,
// for DSS1, DSA) signature slots. Their states are plain values: no copy or
// cleanup slot. MD2, SHA (SHA-0), DSS and MDC2 are not offered: the system's
// libcrypto does not have them.
#include <cstring>

#include "core/err.hpp"
#include "core/obj.hpp"
#include "publickey/evp.hpp"

namespace vorna {
namespace {

constexpr int kReasonRsaLib = 4;  // shared reason "RSA lib"

// libcrypto's NID for a toolkit NID, through the identifier's DER content.
int openssl_nid(int nid) {
  // The toolkit and libcrypto number their objects separately, so a toolkit NID can't be handed
  // over as it is. RSA_sign uses the NID to choose the algorithm identifier placed in front of the
  // digest, and a wrong one would give a signature that others reject.
  ASN1_OBJECT* o = OBJ_nid2obj(nid);
  if (o == nullptr) return NID_undef;
  ::ASN1_OBJECT* x = OBJ_to_openssl(o);
  ASN1_OBJECT_free(o);
  if (x == nullptr) return NID_undef;
  // An identifier that libcrypto doesn't know gives NID_undef as well, so callers have one value
  // to test for every failure.
  int n = ::OBJ_obj2nid(x);
  ::ASN1_OBJECT_free(x);
  return n;
}

int rsa_sign(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
             void* key) {
  int n = openssl_nid(type);
  ::ERR_set_mark();
  // RSA_sign runs just when there is a key and a known digest. The mark around it drops
  // libcrypto's own error entries, and the caller finds the toolkit's error instead. sig must have
  // room for the full modulus length.
  int ok = key != nullptr && n != NID_undef && ::RSA_sign(n, m, m_len, sig, siglen, static_cast<::RSA*>(key)) == 1;
  ::ERR_pop_to_mark();
  if (!ok) VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_SIGNFINAL, kReasonRsaLib);
  return ok ? 1 : 0;
}

int rsa_verify(int type, const unsigned char* m, unsigned int m_len, const unsigned char* sig, unsigned int siglen,
               void* key) {
  int n = openssl_nid(type);
  // A check that could not be made gives -1 and queues an error, which sets it apart from a
  // signature that does not match.
  if (key == nullptr || n == NID_undef) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_VERIFYFINAL, kReasonRsaLib);
    return -1;
  }
  ::ERR_set_mark();
  int r = ::RSA_verify(n, m, m_len, sig, siglen, static_cast<::RSA*>(key));
  ::ERR_pop_to_mark();
  // Whatever RSA_verify rejects, malformed or merely wrong, comes back as 0 with no error queued.
  return r == 1 ? 1 : 0;
}

// The digest type goes unused because a DSA signature, unlike an RSA one, does not carry the
// digest's identifier.
int dsa_sign(int, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen, void* key) {
  ::ERR_set_mark();
  int ok = key != nullptr && ::DSA_sign(0, m, static_cast<int>(m_len), sig, siglen, static_cast<::DSA*>(key)) == 1;
  ::ERR_pop_to_mark();
  if (!ok) VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_SIGNFINAL, ERR_R_INTERNAL_ERROR);
  return ok ? 1 : 0;
}

int dsa_verify(int, const unsigned char* m, unsigned int m_len, const unsigned char* sig, unsigned int siglen,
               void* key) {
  if (key == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_VERIFYFINAL, ERR_R_INTERNAL_ERROR);
    return -1;
  }
  ::ERR_set_mark();
  int r = ::DSA_verify(0, m, static_cast<int>(m_len), sig, static_cast<int>(siglen), static_cast<::DSA*>(key));
  ::ERR_pop_to_mark();
  // DSA_verify has its own -1 for errors such as a signature that can't be decoded, and that is
  // kept apart from a plain mismatch.
  return r == 1 ? 1 : (r == 0 ? 0 : -1);
}

template <typename C>
C* st(void* s) {
  // The slots get the address of the context's state area, and each family reads it as its own
  // type. Mixing slots of two families in one row would misread that state.
  return static_cast<C*>(s);
}

// One row per low-level family; the update takes the length as it is.
#define VORNA_MD_FAMILY(name, CTX, Init, Update, Final)                                     \
  int name##_init(void* s) { return Init(st<::CTX>(s)); }                                  \
  int name##_update(void* s, const void* d, size_t n) { return Update(st<::CTX>(s), d, n); } \
  int name##_final(unsigned char* md, void* s) { return Final(md, st<::CTX>(s)); }

// Each line defines the three functions name_init, name_update and name_final. SHA-224 shares
// SHA-256's context type and SHA-384 shares SHA-512's, as libcrypto defines them; the init call
// sets the shorter output length.
VORNA_MD_FAMILY(md5, MD5_CTX, ::MD5_Init, ::MD5_Update, ::MD5_Final)
VORNA_MD_FAMILY(sha1, SHA_CTX, ::SHA1_Init, ::SHA1_Update, ::SHA1_Final)
VORNA_MD_FAMILY(ripemd160, RIPEMD160_CTX, ::RIPEMD160_Init, ::RIPEMD160_Update, ::RIPEMD160_Final)
VORNA_MD_FAMILY(sha224, SHA256_CTX, ::SHA224_Init, ::SHA224_Update, ::SHA224_Final)
VORNA_MD_FAMILY(sha256, SHA256_CTX, ::SHA256_Init, ::SHA256_Update, ::SHA256_Final)
VORNA_MD_FAMILY(sha384, SHA512_CTX, ::SHA384_Init, ::SHA384_Update, ::SHA384_Final)
VORNA_MD_FAMILY(sha512, SHA512_CTX, ::SHA512_Init, ::SHA512_Update, ::SHA512_Final)
#undef VORNA_MD_FAMILY

int null_init(void*) { return 1; }
int null_update(void*, const void*, size_t) { return 1; }
// md is left as it was, which agrees with the size of 0 in md_null.
int null_final(unsigned char*, void*) { return 1; }

// A key may carry either of these two NIDs and is accepted under both.
constexpr int kRsa[5] = {NID_RSAEncryption, NID_RSA, 0, 0, 0};

constexpr EVP_MD rsa_row(int type, int pkey, int size, int (*init)(void*), int (*update)(void*, const void*, size_t),
                         int (*fin)(unsigned char*, void*), int block, int ctx_size) {
  // The fields are filled by position, so this order must follow the declaration of EVP_MD. type
  // is what EVP_SignFinal hands to the sign slot, so it has to be the digest's NID and not that of
  // the signature algorithm in pkey.
  return EVP_MD{type,     pkey,       size, init, update, fin, nullptr, nullptr, rsa_sign, rsa_verify,
                {kRsa[0], kRsa[1], 0, 0, 0}, block, ctx_size};
}

// With no key type listed, EVP_SignFinal and EVP_VerifyFinal turn every key away before they reach
// the empty signature slots.
const EVP_MD md_null = {0, 0, 0, null_init, null_update, null_final, nullptr, nullptr, nullptr, nullptr,
                        {0, 0, 0, 0, 0}, 0, 0};
const EVP_MD md5 = rsa_row(NID_MD5, NID_RSA_MD5, 16, md5_init, md5_update, md5_final, 64, sizeof(::MD5_CTX));
const EVP_MD sha1 = rsa_row(NID_SHA1, NID_RSA_SHA1, 20, sha1_init, sha1_update, sha1_final, 64, sizeof(::SHA_CTX));
// The hash is plain SHA-1; what differs from the sha1 row is the DSA slots and the key types. All
// four entries that the key check reads are in use, so a fifth type would go unseen.
const EVP_MD dss1 = {NID_DSA,    NID_DSA_SHA1, 20,       sha1_init,    sha1_update, sha1_final,
                     nullptr,    nullptr,      dsa_sign, dsa_verify,   {NID_DSA, NID_DSA_old, NID_DSA_SHA1, NID_DSA_SHA1_old, 0},
                     64,         sizeof(::SHA_CTX)};
const EVP_MD ripemd160 = rsa_row(NID_RIPEMD160, NID_RSA_RIPEMD160, 20, ripemd160_init, ripemd160_update,
                                 ripemd160_final, 64, sizeof(::RIPEMD160_CTX));
const EVP_MD sha224 = rsa_row(NID_SHA224, NID_RSA_SHA224, 28, sha224_init, sha224_update, sha224_final, 64,
                              sizeof(::SHA256_CTX));
const EVP_MD sha256 = rsa_row(NID_SHA256, NID_RSA_SHA256, 32, sha256_init, sha256_update, sha256_final, 64,
                              sizeof(::SHA256_CTX));
const EVP_MD sha384 = rsa_row(NID_SHA384, NID_RSA_SHA384, 48, sha384_init, sha384_update, sha384_final, 128,
                              sizeof(::SHA512_CTX));
const EVP_MD sha512 = rsa_row(NID_SHA512, NID_RSA_SHA512, 64, sha512_init, sha512_update, sha512_final, 128,
                              sizeof(::SHA512_CTX));

// The init functions write straight into EVP_MD_STATE, so a context type larger than it would
// overrun the digest context.
static_assert(sizeof(::MD5_CTX) <= sizeof(EVP_MD_STATE) && sizeof(::SHA_CTX) <= sizeof(EVP_MD_STATE) &&
              sizeof(::SHA256_CTX) <= sizeof(EVP_MD_STATE) && sizeof(::SHA512_CTX) <= sizeof(EVP_MD_STATE) &&
              sizeof(::RIPEMD160_CTX) <= sizeof(EVP_MD_STATE));

}  // namespace

// The accessors hand out the address of a constant with static lifetime. There is nothing to free,
// and a context can keep the pointer.
const EVP_MD* EVP_md_null() { return &md_null; }
const EVP_MD* EVP_md5() { return &md5; }
const EVP_MD* EVP_sha1() { return &sha1; }
const EVP_MD* EVP_dss1() { return &dss1; }
const EVP_MD* EVP_ripemd160() { return &ripemd160; }
const EVP_MD* EVP_sha224() { return &sha224; }
const EVP_MD* EVP_sha256() { return &sha256; }
const EVP_MD* EVP_sha384() { return &sha384; }
const EVP_MD* EVP_sha512() { return &sha512; }

}  // namespace vorna
