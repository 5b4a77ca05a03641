// PBKDF2 (RFC 2898 section 5.2), the PBES2 key generator and the builder of
// PBES2 AlgorithmIdentifiers.
#include <algorithm>
#include <cstring>
#include <memory>

#include "core/asn1_frame.hpp"
#include "core/asn1_lib.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "publickey/hmac.hpp"
#include "publickey/names.hpp"
#include "publickey/p5_pbe.hpp"

namespace vorna {
namespace {

// Deleters for the unique_ptr owners below, so that an early error return still releases a partly
// built ASN.1 record.
struct Pbe2Free {
  void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
struct Kdf2Free {
  void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
};
struct AlgorFree {
  void operator()(X509_ALGOR* a) const { X509_ALGOR_free(a); }
};
struct TypeFree {
  void operator()(ASN1_TYPE* t) const { ASN1_TYPE_free(t); }
};

// One HMAC over the keyed pads of base: the inner and outer states are copied
// from it, so the password is not rekeyed per iteration.
bool hmac_from(const HMAC_CTX& base, EVP_MD_CTX* work, const unsigned char* a, size_t alen, const unsigned char* b,
               size_t blen, unsigned char* out) {
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The work context starts as a copy of the keyed inner state, absorbs a and b, then becomes a
  // copy of the outer state and absorbs the inner digest. An empty part is skipped, so its pointer
  // may be NULL. out may be the same buffer as a, because a is fully absorbed before out is
  // written; the iteration loop of PKCS5_PBKDF2_HMAC relies on this.
  bool ok = EVP_MD_CTX_copy(work, &base.i_ctx) && (alen == 0 || EVP_DigestUpdate(work, a, alen)) &&
            (blen == 0 || EVP_DigestUpdate(work, b, blen)) && EVP_DigestFinal(work, inner, &n) &&
            EVP_MD_CTX_copy(work, &base.o_ctx) && EVP_DigestUpdate(work, inner, n) &&
            EVP_DigestFinal(work, out, &n);
  // The inner digest depends on the password, so it is wiped on failure as well as on success.
  secure_zero(inner, sizeof inner);
  return ok;
}

// The DER of a record as a SEQUENCE value; NULL when memory is short.
template <class T>
ASN1_TYPE* pack_sequence(const T* obj, int (*i2d)(const T*, unsigned char**)) {
  // A first i2d pass measures the encoding and a second one fills a buffer of exactly that size.
  const int n = i2d(obj, nullptr);
  if (n <= 0) return nullptr;
  std::unique_ptr<ASN1_TYPE, TypeFree> t(ASN1_TYPE_new());
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  // Setting NULL data reserves n bytes to be filled later. Until ASN1_TYPE_set below, s has no
  // other owner, so each failure up to there frees it by hand.
  if (t == nullptr || s == nullptr || ::ASN1_STRING_set(s, nullptr, n) != 1) {
    vorna::ASN1_STRING_free(s);
    return nullptr;
  }
  unsigned char* p = ::ASN1_STRING_data(s);
  if (i2d(obj, &p) != n) {
    vorna::ASN1_STRING_free(s);
    return nullptr;
  }
  // From here the type owns s, and the caller owns the type.
  ASN1_TYPE_set(t.get(), V_ASN1_SEQUENCE, s);
  return t.release();
}

// Decodes a SEQUENCE value holding the record; NULL for any other shape.
template <class T>
T* unpack_sequence(const ASN1_TYPE* t, T* (*d2i)(T**, const unsigned char**, long)) {
  // The string of a SEQUENCE value holds the whole encoding, header included, as pack_sequence
  // stores it, so d2i can parse it directly.
  if (t == nullptr || t->type != V_ASN1_SEQUENCE || t->value.asn1_string == nullptr) return nullptr;
  const unsigned char* p = ::ASN1_STRING_get0_data(t->value.asn1_string);
  const long n = ::ASN1_STRING_length(t->value.asn1_string);
  return d2i(nullptr, &p, n);
}

}  // namespace

// Produces the key one digest-sized block at a time. With keylen 50 and a 20-byte digest the outer
// loop runs three times and takes 20, 20 and 10 bytes. A keylen of 0 succeeds without touching
// out, which may then be NULL. Returns 1, or 0 with out zeroed if the HMAC failed; no error is
// queued here.
int PKCS5_PBKDF2_HMAC(const EVP_MD* md, const char* pass, int passlen, const unsigned char* salt, int saltlen,
                      int iter, int keylen, unsigned char* out) {
  if (md == nullptr || saltlen < 0 || keylen < 0 || (keylen > 0 && out == nullptr)) return 0;
  // A NULL password counts as empty whatever passlen says, and -1 asks for the length of a C
  // string. Other negative lengths are refused below.
  if (pass == nullptr) {
    pass = "";
    passlen = 0;
  } else if (passlen == -1) {
    passlen = static_cast<int>(std::strlen(pass));
  }
  // u and t hold EVP_MAX_MD_SIZE bytes, so the digest size must be checked before mdlen drives the
  // copies.
  if (passlen < 0 || md->md_size <= 0 || md->md_size > EVP_MAX_MD_SIZE) return 0;
  HMAC_CTX base;
  // Both contexts start zeroed so that the cleanup calls at the end have a defined state to work
  // on even when HMAC_Init fails and work is never used.
  std::memset(&base, 0, sizeof base);
  EVP_MD_CTX work;
  std::memset(&work, 0, sizeof work);
  unsigned char u[EVP_MAX_MD_SIZE];
  unsigned char t[EVP_MAX_MD_SIZE];
  const size_t mdlen = static_cast<size_t>(md->md_size);
  bool ok = HMAC_Init(&base, pass, passlen, md) == 1;
  // The pads stay in base; its working context is not used.
  EVP_MD_CTX_cleanup(&base.md_ctx);
  unsigned char* p = out;
  int left = keylen;
  for (uint32_t i = 1; ok && left > 0; ++i) {
    // The block number follows the salt as four big-endian bytes and counts from 1, so the first
    // block appends 00 00 00 01.
    const unsigned char ctr[4] = {static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
                                  static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
    ok = hmac_from(base, &work, salt, salt == nullptr ? 0 : static_cast<size_t>(saltlen), ctr, sizeof ctr, u);
    std::memcpy(t, u, mdlen);
    // The first PRF output is already in t, so iter - 1 rounds remain: an iter of 3 runs j = 1 and
    // j = 2. An iter of 1 or less leaves just that first output.
    for (int j = 1; ok && j < iter; ++j) {
      ok = hmac_from(base, &work, u, mdlen, nullptr, 0, u);
      for (size_t k = 0; k < mdlen; ++k) t[k] ^= u[k];
    }
    const int take = std::min(left, static_cast<int>(mdlen));
    if (ok) std::memcpy(p, t, static_cast<size_t>(take));
    p += take;
    left -= take;
  }
  EVP_MD_CTX_cleanup(&work);
  HMAC_cleanup(&base);
  // The pad states are derived from the password. They are wiped after the cleanups, which still
  // need the pointers inside the contexts.
  secure_zero(&base, sizeof base);
  secure_zero(u, sizeof u);
  secure_zero(t, sizeof t);
  // Blocks finished before the failure are already in out; they are erased so that no partial key
  // is left behind.
  if (!ok && keylen > 0) secure_zero(out, static_cast<size_t>(keylen));
  return ok ? 1 : 0;
}

// Sets up ctx from a DER-encoded PBES2 parameter and the password. The cipher and digest arguments
// are ignored, since both algorithms are named inside param. The order matters: the cipher is
// selected first, then its parameters are loaded, and the derived key goes in last.
int PKCS5_v2_PBE_keyivgen(EVP_CIPHER_CTX* ctx, const char* pass, int passlen, ASN1_TYPE* param, const EVP_CIPHER*,
                          const EVP_MD*, int en_de) {
  auto fail = [](int reason) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_PKCS5_V2_PBE_KEYIVGEN, reason);
    return 0;
  };
  std::unique_ptr<PBE2PARAM, Pbe2Free> pbe2(unpack_sequence(param, d2i_PBE2PARAM));
  if (pbe2 == nullptr) return fail(EVP_R_DECODE_ERROR);
  if (OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_PBKDF2) return fail(EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION);
  const int cnid = OBJ_obj2nid(pbe2->encryption->algorithm);
  // The OID is mapped to a cipher through its short name, so the cipher must be registered under
  // that name to be found.
  const char* sn = cnid == NID_undef ? nullptr : OBJ_nid2sn(cnid);
  const EVP_CIPHER* cipher = sn == nullptr ? nullptr : EVP_get_cipherbyname(sn);
  if (cipher == nullptr) return fail(EVP_R_UNSUPPORTED_CIPHER);
  // No key or IV yet: this call selects the cipher so that the next one can read the parameters in
  // that cipher's own format.
  EVP_CipherInit(ctx, cipher, nullptr, nullptr, en_de);
  if (EVP_CIPHER_asn1_to_param(ctx, pbe2->encryption->parameter) < 0) return fail(EVP_R_CIPHER_PARAMETER_ERROR);
  const int keylen = cipher->key_len;
  std::unique_ptr<PBKDF2PARAM, Kdf2Free> kdf(unpack_sequence(pbe2->keyfunc->parameter, d2i_PBKDF2PARAM));
  if (kdf == nullptr) return fail(EVP_R_DECODE_ERROR);
  // The optional key length must agree with the cipher's; it cannot select another one.
  if (kdf->keylength != nullptr && ::ASN1_INTEGER_get(kdf->keylength) != keylen)
    return fail(EVP_R_UNSUPPORTED_KEYLENGTH);
  // An absent PRF means HMAC-SHA1, the default of the standard.
  const int prf = kdf->prf == nullptr ? NID_hmacWithSHA1 : OBJ_obj2nid(kdf->prf->algorithm);
  const EVP_MD* md = prf == NID_hmacWithSHA1 ? EVP_sha1() : prf == NID_hmacWithR3411 ? EVP_rus_hash() : nullptr;
  if (md == nullptr) return fail(EVP_R_UNSUPPORTED_PRF);
  // The salt field can hold other types; an OCTET STRING is the one accepted here.
  if (kdf->salt == nullptr || kdf->salt->type != V_ASN1_OCTET_STRING || kdf->salt->value.asn1_string == nullptr)
    return fail(EVP_R_UNSUPPORTED_SALT_TYPE);
  const ::ASN1_STRING* salt = kdf->salt->value.asn1_string;
  const long iter = ::ASN1_INTEGER_get(kdf->iter);
  // The key is derived into a fixed stack buffer, so the length is bounded before the derivation.
  if (keylen < 0 || keylen > EVP_MAX_KEY_LENGTH) return fail(EVP_R_UNSUPPORTED_KEYLENGTH);
  unsigned char key[EVP_MAX_KEY_LENGTH];
  const int ok = PKCS5_PBKDF2_HMAC(md, pass, passlen, ::ASN1_STRING_get0_data(salt), ::ASN1_STRING_length(salt),
                                   iter > INT_MAX ? INT_MAX : static_cast<int>(iter), keylen, key);
  // A NULL cipher and a NULL IV keep what was set above and add the key alone.
  if (ok) EVP_CipherInit(ctx, nullptr, key, nullptr, en_de);
  secure_zero(key, sizeof key);
  return ok;
}

// Builds the identifier from the inside out: cipher parameters, then the PBKDF2 record, which is
// packed into keyfunc, then the PBES2 record, which is packed into the result. A NULL salt is
// replaced by random bytes, a saltlen of 0 by PKCS5_SALT_LEN and an iter below 1 by
// PKCS5_DEFAULT_ITER. The caller owns the result.
X509_ALGOR* PKCS5_pbe2_set(const EVP_CIPHER* cipher, const EVP_MD* md, int iter, const unsigned char* salt,
                           int saltlen) {
  auto fail = [](int reason) -> X509_ALGOR* {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS5_PBE2_SET, reason);
    return nullptr;
  };
  if (cipher == nullptr) return fail(ERR_R_PASSED_NULL_PARAMETER);
  if (saltlen < 0) return fail(ERR_R_INVALID_PARAMETER);
  const int ctype = EVP_CIPHER_type(cipher);
  std::unique_ptr<PBE2PARAM, Pbe2Free> pbe2(PBE2PARAM_new());
  if (pbe2 == nullptr) return fail(ERR_R_MALLOC_FAILURE);
  // The new record comes with a placeholder algorithm object, which is released before the pointer
  // is overwritten.
  ASN1_OBJECT_free(pbe2->encryption->algorithm);
  pbe2->encryption->algorithm = OBJ_nid2obj(ctype);
  if (pbe2->encryption->parameter == nullptr && (pbe2->encryption->parameter = ASN1_TYPE_new()) == nullptr)
    return fail(ERR_R_MALLOC_FAILURE);

  unsigned char iv[EVP_MAX_IV_LENGTH] = {0};
  // This RAND_bytes reports the number of bytes produced, so success means equality with the
  // request, not 1.
  if (cipher->iv_len > 0 && RAND_bytes(iv, cipher->iv_len) != cipher->iv_len) return fail(RAND_R_RAND_LIB);
  EVP_CIPHER_CTX c;
  EVP_CIPHER_CTX_init(&c);
  // The context is set up without a key, just to carry the IV into EVP_CIPHER_param_to_asn1.
  EVP_CipherInit(&c, cipher, nullptr, iv, 0);
  const int pr = EVP_CIPHER_param_to_asn1(&c, pbe2->encryption->parameter);
  EVP_CIPHER_CTX_cleanup(&c);
  if (pr < 0) return fail(ASN1_R_ERROR_SETTING_CIPHER_PARAMS);
  // A cipher that stored no parameters leaves the type unset; it is removed so that the field is
  // left out.
  if (pbe2->encryption->parameter->type == V_ASN1_TYPE_UNSET) {
    ASN1_TYPE_free(pbe2->encryption->parameter);
    pbe2->encryption->parameter = nullptr;
  }

  std::unique_ptr<PBKDF2PARAM, Kdf2Free> kdf(PBKDF2PARAM_new());
  if (kdf == nullptr) return fail(ERR_R_MALLOC_FAILURE);
  if (saltlen == 0) saltlen = PKCS5_SALT_LEN;
  ::ASN1_STRING* os = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  if (os == nullptr || ::ASN1_STRING_set(os, nullptr, saltlen) != 1) {
    vorna::ASN1_STRING_free(os);
    return fail(ERR_R_MALLOC_FAILURE);
  }
  // kdf takes over os before the bytes are filled in, so a failing RAND_bytes below needs no
  // separate free.
  ASN1_TYPE_set(kdf->salt, V_ASN1_OCTET_STRING, os);
  if (salt != nullptr)
    std::memcpy(::ASN1_STRING_data(os), salt, static_cast<size_t>(saltlen));
  else if (RAND_bytes(::ASN1_STRING_data(os), saltlen) != saltlen)
    return fail(RAND_R_RAND_LIB);
  if (::ASN1_INTEGER_set(kdf->iter, iter < 1 ? PKCS5_DEFAULT_ITER : iter) != 1) return fail(ERR_R_MALLOC_FAILURE);
  // RC2 works with several key lengths, so its length is recorded; PKCS5_v2_PBE_keyivgen compares
  // it with the cipher's.
  if (ctype == NID_RC2_CBC) {
    if ((kdf->keylength = ::ASN1_INTEGER_new()) == nullptr || ::ASN1_INTEGER_set(kdf->keylength, cipher->key_len) != 1)
      return fail(ERR_R_MALLOC_FAILURE);
  }
  // Without this entry the reader assumes HMAC-SHA1, so the other hash has to be named.
  if (md == EVP_rus_hash()) {
    if ((kdf->prf = X509_ALGOR_new()) == nullptr) return fail(ERR_R_MALLOC_FAILURE);
    ASN1_OBJECT_free(kdf->prf->algorithm);
    kdf->prf->algorithm = OBJ_nid2obj(NID_hmacWithR3411);
  }

  ASN1_OBJECT_free(pbe2->keyfunc->algorithm);
  pbe2->keyfunc->algorithm = OBJ_nid2obj(NID_PBKDF2);
  if ((pbe2->keyfunc->parameter = pack_sequence<PBKDF2PARAM>(kdf.get(), i2d_PBKDF2PARAM)) == nullptr)
    return fail(ERR_R_MALLOC_FAILURE);

  std::unique_ptr<X509_ALGOR, AlgorFree> ret(X509_ALGOR_new());
  if (ret == nullptr) return fail(ERR_R_MALLOC_FAILURE);
  ASN1_OBJECT_free(ret->algorithm);
  ret->algorithm = OBJ_nid2obj(NID_PBES2);
  if ((ret->parameter = pack_sequence<PBE2PARAM>(pbe2.get(), i2d_PBE2PARAM)) == nullptr)
    return fail(ERR_R_MALLOC_FAILURE);
  return ret.release();
}

}  // namespace vorna
