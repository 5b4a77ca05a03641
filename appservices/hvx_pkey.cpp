// Key-pair, private-key and public-key handles over the private-key context.
#include <cstring>
#include <vector>

#include "appservices/hvx_pkey.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/bn.hpp"
#include "core/hvxlib.hpp"
#include "core/lock.hpp"
#include "core/obj_mac.hpp"
#include "keystore/cert_ctx.hpp"
#include "publickey/ec_field.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/ecurve.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gosts.hpp"
#include "publickey/x509_pubkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {
namespace {

// The helpers below are shared by three families of functions, so callers pass one of these names
// to have errors queued under their own module.
constexpr char kPair[] = "hvx_pkey";
constexpr char kPriv[] = "hvx_priv";
constexpr char kPub[] = "hvx_pub";

// Queues reason under the function and sets the last error when given.
int fail(const char* module, int func, int reason, int64_t last = -1) {
  // __LINE__ expands here, so entries queued through this helper carry the same line; the module
  // and function code tell the callers apart.
  ERR_put_error(ERR_LIB_HVX, func, reason, module, __LINE__);
  if (last >= 0) ERR_set_last_error(last);
  return 0;
}

bool is_key(const PKEY_CTX* k) { return HVX_check_type(k, HVX_PKEY_CTX_TAG) == 1; }

// Types 177 and 272 are the ones accepted here but not by ec_type; their numbers live in
// key.gosts.
bool gost_type(int t) { return t == 177 || t == 181 || t == 271 || t == 272 || t == 388 || t == 389; }
// Decides which member of the key union may be read: key.ecgost for these types, key.gosts for the
// other GOST types. A new type must be added to the right list before its key is touched.
bool ec_type(int t) { return t == 181 || t == 271 || t == 388 || t == 389; }

// Tolerates a handle without a key record, but not a null handle.
EVP_PKEY* evp_of(const PKEY_CTX* k) { return k->pkey != nullptr ? k->pkey->key : nullptr; }

// The curve NID of a parameter-set id, 0 for an unknown id.
int curve_of_set(int set) {
  switch (set) {
    case 11: return NID_X9_62_prime256v1;
    // These five sets map onto consecutive NIDs, 12 to 283 up to 16 to 287. HVX_nid2params
    // reverses the same arithmetic, so the two must change together.
    case 12: case 13: case 14: case 15: case 16: return 283 + (set - 12);
    case 17: return NID_gost_3410_2012_256_paramSetA;
    case 42: return NID_gost_3410_12_512_paramSetA;
    case 43: return NID_gost_3410_12_512_paramSetB;
    case 44: return NID_gost_3410_2012_512_paramSetC;
    default: return 0;
  }
}

// The key type of an algorithm and parameter-set pair, 0 when refused.
int type_of(int alg, int set) {
  // The algorithm matters because the set numbers overlap: set 12 is type 271 here but 388 further
  // down. Set 11 gives 181, and set 17 is refused for this algorithm.
  if (alg == HVX_ALG_GOSTR3410_2001) return set == 11 ? 181 : set >= 12 && set <= 16 ? 271 : 0;
  if (set >= 12 && set <= 17) return 388;
  if (set >= 42 && set <= 44) return 389;
  return 0;
}

// A range test, so it relies on the algorithm ids being consecutive from the 2001 id to the 2012
// 512-bit id.
bool alg_known(int alg) { return alg >= HVX_ALG_GOSTR3410_2001 && alg <= HVX_ALG_GOSTR3410_2012_512; }

int get_algorithm(PKEY_CTX* key, const char* module, int func) {
  if (!is_key(key)) return -1;
  if (key->pkey == nullptr) {
    fail(module, func, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
    return -1;
  }
  // Types 177 and 272 have no algorithm id, so they give -1 without an error being queued.
  return HVX_nid2alg(key->pkey->type);
}

int get_parameters(PKEY_CTX* key, const char* module, int func) {
  if (!is_key(key)) return -1;
  // Stricter than get_algorithm, because the parameter set is worked out from the key itself and
  // not from the type stored in the record.
  if (key->pkey == nullptr || key->pkey->key == nullptr) {
    fail(module, func, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
    return -1;
  }
  return HVX_nid2params(key->pkey->key);
}

// A new handle sharing the key record (and the PSE when asked).
PKEY_CTX* share(PKEY_CTX* key, bool with_pse) {
  PKEY_CTX* out = PKEY_CTX_new();
  if (out == nullptr) return nullptr;
  // Both handles now point at one record, so it needs its own reference for each; the lock guards
  // the count. Callers must have checked that key->pkey is set, which HVX_has_public and
  // HVX_has_private imply.
  CRYPTO_add(&key->pkey->references, 1, CRYPTO_LOCK_X509_PKEY);
  out->pkey = key->pkey;
  // The method travels with the PSE, so a token private key is still recognised as one through the
  // new handle. A public handle gets neither.
  if (with_pse && key->pse != nullptr) {
    out->pse = PSE_dup(key->pse);
    out->method = key->method;
  }
  return out;
}

// A new number from n big-endian bytes, kept out of libcrypto.
BIGNUM* bn_of(const unsigned char* in, int n) {
  // One word more than the whole words in n, so a length that is not a multiple of 8 also fits: 32
  // bytes take 5 words with the top one zero, 4 bytes take 1.
  std::vector<uint64_t> w(static_cast<size_t>(n / 8 + 1), 0);
  // Walks from the last, least significant byte upwards. For the bytes 01 02 03 04, i = 0 puts 04
  // in the low bits and i = 3 puts 01 at bit 24, giving 0x01020304.
  for (int i = 0; i < n; i++) w[static_cast<size_t>(i / 8)] |= static_cast<uint64_t>(in[n - 1 - i]) << (8 * (i % 8));
  BIGNUM* r = BN_new();
  if (r != nullptr && !ec_bn_set_words(r, w.data(), static_cast<int>(w.size()))) {
    BN_free(r);
    r = nullptr;
  }
  ::OPENSSL_cleanse(w.data(), w.size() * 8);
  return r;
}

// Writes the bytes of p as exactly n big-endian bytes.
bool put_bn(const BIGNUM* v, unsigned char* out, int n) { return v != nullptr && BN_bn2bin_n(v, out, n) >= 0; }

// The PSE-wrapped private value and its check value of the key; the key is
// unwrapped again afterwards.
BUFFER* raw_private(EVP_PKEY* evp, PSE* pse) {
  // The numbers below are read after this call because the output must hold the wrapped value, not
  // the clear one.
  if (!EVP_PKEY_encrypt_opaque(evp, pse)) return nullptr;
  BUFFER* out = nullptr;
  int n = 0;
  const BIGNUM* v = nullptr;
  const BIGNUM* c = nullptr;
  if (ec_type(evp->type)) {
    // Field size in whole bytes: a 256-bit prime gives 32 and a 36-byte result, a 512-bit prime
    // gives 64 and 68.
    n = (BN_num_bits(evp->key.ecgost->curve->p) + 7) / 8;
    v = evp->key.ecgost->d;
    c = evp->key.ecgost->check;
  } else {
    // Keys of types 177 and 272 have a fixed 32-byte private value here, so their result is 36
    // bytes.
    n = 32;
    v = evp->key.gosts->x;
    c = evp->key.gosts->check;
  }
  // Layout is the value followed by a 4-byte check value, the same layout read_raw expects for a
  // private key.
  out = BUFFER_fill(nullptr, n + 4);
  if (out != nullptr && (!put_bn(v, out->data, n) || !put_bn(c, out->data + n, 4))) {
    BUFFER_free(out);
    out = nullptr;
  }
  // Runs even when the buffer could not be made or filled, since the key would otherwise stay
  // wrapped in memory. If unwrapping fails, the finished output is discarded too and the call
  // counts as failed.
  if (!EVP_PKEY_decrypt_opaque(evp, pse)) {
    BUFFER_free(out);
    out = nullptr;
  }
  return out;
}

BUFFER* raw_public(EVP_PKEY* evp) {
  if (ec_type(evp->type)) {
    unsigned char* bin = nullptr;
    // A result of one byte or less has no room for coordinates and is treated as a failure. The
    // encoded bytes are copied into the buffer, so bin is freed in either case.
    const int n = ECPOINT_point2bin(evp->key.ecgost->Q, &bin, 0);
    BUFFER* out = n > 1 ? BUFFER_fill(bin, n) : nullptr;
    CRYPTO_free(bin);
    return out;
  }
  // The public value is written at a fixed 128 bytes, with leading zeros when the number is
  // shorter.
  BUFFER* out = BUFFER_fill(nullptr, 128);
  if (out != nullptr && !put_bn(evp->key.gosts->y, out->data, 128)) {
    BUFFER_free(out);
    return nullptr;
  }
  return out;
}

BUFFER* spki(EVP_PKEY* evp) {
  // The flag belongs to the key, which other handles may share, so it is changed only while the
  // structure is built and put back on the success and failure paths alike.
  const int saved = evp->save_parameters;
  evp->save_parameters = 0;
  X509_PUBKEY* x = nullptr;
  BUFFER* out = nullptr;
  if (X509_PUBKEY_set(&x, evp)) {
    // The first call measures and the second writes. The encoder advances the pointer it is given,
    // so a separate p keeps out->data at the start; a differing second length voids the result.
    const int n = i2d_X509_PUBKEY(x, nullptr);
    out = n > 0 ? BUFFER_fill(nullptr, n) : nullptr;
    unsigned char* p = out != nullptr ? out->data : nullptr;
    if (out != nullptr && i2d_X509_PUBKEY(x, &p) != n) {
      BUFFER_free(out);
      out = nullptr;
    }
  }
  X509_PUBKEY_free(x);
  evp->save_parameters = saved;
  return out;
}

// Makes encoding `code` of the handle's key (code 170).
BUFFER* make_encoded(PKEY_CTX* key, int code) {
  constexpr int F = HVX_F_KEYPAIR_MAKE_ENCODED;
  EVP_PKEY* evp = evp_of(key);
  if (evp == nullptr) {
    fail(kPair, F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
    return nullptr;
  }
  if (!gost_type(key->pkey->type)) {
    fail(kPair, F, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  // Code 0 is the private key container made by PKEY_get, 1 the raw private value, 2 the raw
  // public key, 3 the DER public key structure.
  if (code < 0 || code > 3) {
    fail(kPair, F, ERR_R_INTERNAL_ERROR, LAST_ERROR_BAD_ENCODING);
    return nullptr;
  }
  // The two private encodings wrap the key under the PSE, so they cannot be made without one;
  // public encodings need none.
  if (code <= 1 && key->pse == nullptr) {
    fail(kPair, F, ERR_R_ILLEGAL_STATE);
    return nullptr;
  }
  BUFFER* out = nullptr;
  switch (code) {
    case 0: {
      // A stored password wins over the callback, which is asked only when no password bytes are
      // set. With neither, PKEY_get receives a null password of length 0.
      const unsigned char* pw = key->passwd != nullptr ? key->passwd->data : nullptr;
      const int pwl = key->passwd != nullptr ? key->passwd->length : 0;
      if (EVP_PKEY_encrypt_opaque(evp, key->pse))
        out = key->passwd_cb != nullptr && pw == nullptr
                  ? PKEY_get_cb(key->pkey, 0, 0, key->pse, key->passwd_cb, key->user_data)
                  : PKEY_get(key->pkey, 0, 0, key->pse, pw, pwl);
      break;
    }
    case 1: out = raw_private(evp, key->pse); break;
    case 2: out = raw_public(evp); break;
    default: out = spki(evp); break;
  }
  // Added on top of whatever the chosen encoder queued, so a failure leaves at least this entry.
  if (out == nullptr) fail(kPair, F, ERR_R_INTERNAL_ERROR);
  return out;
}

// The encoding is produced in full even for a size query, so the key and PSE must be ready for
// that too. *len is the capacity on entry and the needed size afterwards; it stays unchanged if no
// encoding could be made.
int get_encoded(PKEY_CTX* key, unsigned char* buf, int* len, int code, const char* module, int func) {
  if (len == nullptr) return fail(module, func, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  BUFFER* enc = make_encoded(key, code);
  if (enc == nullptr) return fail(module, func, ERR_R_INTERNAL_ERROR);
  const int n = enc->length;
  int ok = 1;
  // Checked even when buf is null. For a 36-byte raw private key, *len of 32 returns 0 with *len
  // set to 36, while a null buf with *len of 36 or more returns 1 and copies nothing.
  if (*len < n) {
    ok = fail(module, func, ERR_R_INVALID_PARAMETER, LAST_ERROR_BUFFER_TOO_SHORT);
  } else if (buf != nullptr) {
    std::memcpy(buf, enc->data, static_cast<size_t>(n));
  }
  *len = n;
  ::OPENSSL_cleanse(enc->data, static_cast<size_t>(enc->length));
  BUFFER_free(enc);
  return ok;
}

// An empty path counts as none. The result points into the handle and is used as a C string, so it
// must not be kept after the path changes.
const char* path_of(const PKEY_CTX* key) {
  return key->path != nullptr && key->path->data != nullptr && key->path->length > 0
             ? reinterpret_cast<const char*>(key->path->data)
             : nullptr;
}

// Writes encoding `code` to the handle's path.
int write_encoded(PKEY_CTX* key, int code, const char* module, int func) {
  // Tested before encoding, so no key material is produced when there is nowhere to write it.
  if (path_of(key) == nullptr || (code <= 1 && key->pse == nullptr))
    return fail(module, func, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  BUFFER* enc = make_encoded(key, code);
  if (enc == nullptr) return fail(module, func, ERR_R_INTERNAL_ERROR);
  // A short write counts as failure. The outcome is kept in ok so that the encoded bytes are wiped
  // and freed before the error is reported.
  const int ok = BUFFER_write_file(path_of(key), enc) == enc->length;
  ::OPENSSL_cleanse(enc->data, static_cast<size_t>(enc->length));
  BUFFER_free(enc);
  return ok ? 1 : fail(module, func, ERR_R_INTERNAL_ERROR, LAST_ERROR_FILE_WRITE);
}

// The handle's encoded data or the contents of its path.
BUFFER* input_of(PKEY_CTX* key) {
  // Data set on the handle takes precedence over its path. A copy is returned, so callers can wipe
  // and free it without harming the handle.
  if (key->buffer != nullptr && key->buffer->data != nullptr) return BUFFER_fill(key->buffer->data, key->buffer->length);
  return path_of(key) != nullptr ? BUFFER_read_file(path_of(key)) : nullptr;
}

bool is_token(const PKEY_CTX* key) {
  // Either sign is enough: the handle's method, or a token method on the key itself, which also
  // covers a handle that lacks the PKCS#11 method.
  return key->method == PKEY_CTX_pkcs11_method() || (key->pkey != nullptr && key->pkey->key != nullptr &&
                                                     key->pkey->key->token_method != nullptr);
}

// Gives the digest that belongs to the key type. Type 181 has none here, and read_raw skips this
// step for it.
int hash_set(int type) { return type == 271 ? NID_CryptoPro_GostR3411_94_ParamSet : type == 388 ? NID_GOST3411_12_256 : type == 389 ? NID_GOST3411_12_512 : 0; }

// Raw import (code 171): a new key record from raw private (pse given) or
// public bytes.
PKEY* read_raw(const BUFFER* in, PSE* pse, int alg, int set, const char* module, int func) {
  constexpr int F = HVX_F_ECGOST_READ_RAW;
  const int nid = curve_of_set(set);
  // An unknown set becomes NID 0 and is refused without a lookup.
  ECURVE* curve = nid != 0 ? ECURVE_find_params_by_nid(nid) : nullptr;
  if (curve == nullptr) {
    fail(kPair, F, ERR_R_INTERNAL_ERROR, LAST_ERROR_UNKNOWN_PARAMSET);
    return nullptr;
  }
  ECGOST* ec = ECGOST_new(curve);
  // Our hold on the curve ends here; the rest of the function reaches it through ec->curve, which
  // belongs to the key.
  ECURVE_free(curve);
  if (ec == nullptr) {
    fail(kPair, F, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
    return nullptr;
  }
  const int plen = (BN_num_bits(ec->curve->p) + 7) / 8;
  bool ok = true;
  // A non-null PSE is what marks the input as private, so callers must not pass one along with
  // public bytes.
  if (pse != nullptr) {
    // The length must match exactly: 36 bytes for a 256-bit curve, 68 for a 512-bit one. This also
    // catches input meant for a different parameter set.
    if (in->length != plen + 4) {
      fail(module, func, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
      ok = false;
    } else {
      // Any numbers the new key already has are released before their pointers are overwritten. If
      // bn_of then fails, the pointer is null and the test below rejects the key.
      BN_clear_free(ec->d);
      BN_clear_free(ec->check);
      ec->d = bn_of(in->data, plen);
      ec->check = bn_of(in->data + plen, 4);
      ok = ec->d != nullptr && ec->check != nullptr && ECGOST_set_pse(ec, pse);
      if (!ok) fail(kPair, F, ERR_R_INTERNAL_ERROR);
    }
  } else if (in->length != 2 * plen + 1) {
    // Public input is one leading byte and two coordinates, so 65 bytes for a 256-bit curve and
    // 129 for a 512-bit one.
    fail(module, func, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
    ok = false;
  } else if (ECPOINT_bin2point(&ec->Q, in->data, in->length, ec->curve) == nullptr) {
    fail(kPair, F, ERR_R_INTERNAL_ERROR);
    ok = false;
  }
  const int type = type_of(alg, set);
  if (ok && type == 0) {
    ERR_set_last_error(LAST_ERROR_UNKNOWN_PARAMSET);
    fail(kPair, F, ERR_R_UNKNOWN_ALGORITHM);
    ok = false;
  }
  EVP_PKEY* evp = nullptr;
  if (ok) {
    if (type != 181) {
      // HVX_nid2params later recovers the set from this NID: set 14 is stored as 285 and read back
      // as 12 + (285 - 283) = 14. Type 181 needs no NID, as its type alone means set 11.
      ec->sign_nid = nid;
      ec->hash_nid = hash_set(type);
    }
    evp = EVP_PKEY_new();
    ok = evp != nullptr && EVP_PKEY_assign(evp, type, ec);
    if (!ok) fail(kPair, F, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
  }
  if (!ok) {
    // Until the assignment succeeds, ec is owned here; afterwards it goes with evp. The comparison
    // ensures that it is freed once, whichever step failed.
    if (evp == nullptr || evp->key.ecgost != ec) ECGOST_free(ec);
    EVP_PKEY_free(evp);
    return nullptr;
  }
  // A public point comes from the caller and is checked before use; for private input the point is
  // computed below instead.
  if (pse == nullptr && EVP_PKEY_is_pubkey_valid(evp, 1) != 1) {
    fail(kPair, F, ERR_R_INTERNAL_ERROR);
    EVP_PKEY_free(evp);
    return nullptr;
  }
  // Raw private input carries no public part, so it is derived here; without it HVX_has_public
  // would refuse the imported key.
  if (pse != nullptr && !EVP_PKEY_generate_pubkey(evp, pse)) {
    fail(module, func, ERR_R_INTERNAL_ERROR);
    EVP_PKEY_free(evp);
    return nullptr;
  }
  if (pse != nullptr) EVP_PKEY_set_pse(evp, pse);
  // The record keeps its own hold on the key, which is why evp is freed straight after and
  // rec->key is used further down.
  PKEY* rec = PKEY_split_light(evp);
  EVP_PKEY_free(evp);
  if (rec == nullptr) {
    fail(kPair, F, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
    return nullptr;
  }
  rec->type = type;
  // Rounds the prime's size up to whole bytes: 256 stays 256, and a 255-bit prime would also give
  // (255 + 7) / 8 * 8 = 256.
  rec->bits = (BN_num_bits(rec->key->key.ecgost->curve->p) + 7) / 8 * 8;
  return rec;
}

// Takes over rec and gives up this handle's hold on the old record; handles made by share have
// their own. A null rec empties the handle.
void replace_key(PKEY_CTX* key, PKEY* rec) {
  PKEY_free(key->pkey);
  key->pkey = rec;
}

// The input must have been set as data or path beforehand. The handle's present key is replaced at
// the very end, so a failed import leaves it in place.
int read_raw_into(PKEY_CTX* key, int alg, int set, bool priv, const char* module, int func) {
  if (!is_key(key)) return 0;
  // More than a courtesy check: read_raw tells private from public by the PSE pointer, so without
  // one private bytes would be parsed as a public point.
  if (priv && key->pse == nullptr) return fail(module, func, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  BUFFER* in = input_of(key);
  if (in == nullptr) return fail(module, func, ERR_R_INTERNAL_ERROR);
  PKEY* rec = nullptr;
  if (!alg_known(alg)) {
    fail(module, func, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
  } else {
    rec = read_raw(in, priv ? key->pse : nullptr, alg, set, module, func);
  }
  ::OPENSSL_cleanse(in->data, static_cast<size_t>(in->length));
  BUFFER_free(in);
  if (rec == nullptr) return 0;
  replace_key(key, rec);
  return 1;
}

int set_pse(PKEY_CTX* key, PSE_CTX* pse, const char* module, int func) {
  // Both tags are checked before either handle is used, since the next line reads from both.
  if (!is_key(key) || HVX_check_type(pse, HVX_PSE_CTX_TAG) != 1) return 0;
  return PKEY_CTX_set_PSE(key, PSE_CTX_get_pse(pse)) == 1 ? 1 : fail(module, func, ERR_R_INTERNAL_ERROR);
}

}  // namespace

// Several types share one algorithm id, so the mapping cannot be reversed without the parameter
// set; type_of takes both for that reason.
int HVX_nid2alg(int type) {
  switch (type) {
    case 181:
    case 271: return HVX_ALG_GOSTR3410_2001;
    case 388: return HVX_ALG_GOSTR3410_2012_256;
    case 389: return HVX_ALG_GOSTR3410_2012_512;
    default: return -1;
  }
}

int HVX_nid2params(const EVP_PKEY* key) {
  const int t = key != nullptr ? key->type : 0;
  // Answered from the type alone, without looking at the curve.
  if (t == 181) return 11;
  if (ec_type(t) && key->key.ecgost != nullptr) {
    const ECGOST* ec = key->key.ecgost;
    // The NID recorded at import or generation comes first; the curve's own NID serves keys that
    // have none recorded.
    const int nid = ec->sign_nid != 0 ? ec->sign_nid : ec->curve != nullptr ? ec->curve->nid : 0;
    // Undoes the arithmetic in curve_of_set, so NID 287 gives set 16. The type test keeps 256-bit
    // sets from being reported for a 512-bit key.
    if (t != 389 && nid >= 283 && nid <= 287) return 12 + (nid - 283);
    if (t != 389 && nid == NID_gost_3410_2012_256_paramSetA) return 17;
    if (t == 389 && nid == NID_gost_3410_12_512_paramSetA) return 42;
    if (t == 389 && nid == NID_gost_3410_12_512_paramSetB) return 43;
    if (t == 389 && nid == NID_gost_3410_2012_512_paramSetC) return 44;
  }
  // Sets the last error but queues nothing, so callers that want a queue entry must add one.
  ERR_set_last_error(LAST_ERROR_INTERNAL);
  return -1;
}

int HVX_has_private(const PKEY_CTX* key) {
  const EVP_PKEY* evp = key != nullptr ? evp_of(key) : nullptr;
  // The union is tested through its plain pointer first, which covers both key structures before a
  // member is read.
  if (evp == nullptr || evp->key.ptr == nullptr) return 0;
  switch (evp->type) {
    case 177:
    case 272: return evp->key.gosts->x != nullptr;
    case 181: return evp->key.ecgost->d != nullptr;
    case 271:
    case 388:
    // A key used through the PKCS#11 method counts as private even with no value in memory, so
    // callers must not assume that d is set.
    case 389: return evp->key.ecgost->d != nullptr || key->method == PKEY_CTX_pkcs11_method();
    default: return 0;
  }
}

// Accepts a null or empty handle and answers 0, so the exported functions can use it as their test
// for a missing key.
int HVX_has_public(const PKEY_CTX* key) {
  const EVP_PKEY* evp = key != nullptr ? evp_of(key) : nullptr;
  if (evp == nullptr || evp->key.ptr == nullptr) return 0;
  if (evp->type == 177 || evp->type == 272) return evp->key.gosts->y != nullptr;
  return ec_type(evp->type) && evp->key.ecgost->Q != nullptr;
}

// ---- key pairs ----

PKEY_CTX* HVX_KeyPairNew() { return PKEY_CTX_new(); }
// Pair, private and public handles are the same record, and what a handle can do depends on the
// parts its key holds. That is why the free functions below can share one body.
PKEY_CTX* HVX_PrivateKeyNew() { return PKEY_CTX_new(); }
PKEY_CTX* HVX_PublicKeyNew() { return PKEY_CTX_new(); }

// The tag is checked first, so a handle of another kind is refused with 0 and not freed.
int HVX_KeyPairFree(PKEY_CTX* key) {
  if (!is_key(key)) return 0;
  PKEY_CTX_free(key);
  return 1;
}
int HVX_PrivateKeyFree(PKEY_CTX* key) { return HVX_KeyPairFree(key); }
int HVX_PublicKeyFree(PKEY_CTX* key) { return HVX_KeyPairFree(key); }

int HVX_KeyPairSetPSE(PKEY_CTX* key, PSE_CTX* pse) { return set_pse(key, pse, kPair, HVX_F_KEYPAIR_SET_PSE); }
int HVX_PrivateKeySetPSE(PKEY_CTX* key, PSE_CTX* pse) { return set_pse(key, pse, kPriv, HVX_F_PRIVATE_KEY_SET_PSE); }

int HVX_KeyPairGenerate(PKEY_CTX* key, int alg, int params) {
  if (!is_key(key)) return 0;
  if (!alg_known(alg))
    return fail(kPair, HVX_F_KEYPAIR_GENERATE, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
  const int type = type_of(alg, params);
  // An unknown pair does not return here: the last error is set and the call goes on with type 0
  // and curve 0, so the result comes from PKEY_CTX_generate_key_pair.
  if (type == 0) ERR_set_last_error(LAST_ERROR_UNKNOWN_PARAMSET);
  return PKEY_CTX_generate_key_pair(key, type, type != 0 ? curve_of_set(params) : 0);
}

int HVX_KeyPairGetAlgorithm(PKEY_CTX* key) { return get_algorithm(key, kPair, HVX_F_KEYPAIR_GET_ALGORITHM); }
int HVX_PrivateKeyGetAlgorithm(PKEY_CTX* key) { return get_algorithm(key, kPriv, HVX_F_PRIVATE_KEY_GET_ALGORITHM); }
int HVX_PublicKeyGetAlgorithm(PKEY_CTX* key) { return get_algorithm(key, kPub, HVX_F_PUBLIC_KEY_GET_ALGORITHM); }
int HVX_KeyPairGetParameters(PKEY_CTX* key) { return get_parameters(key, kPair, HVX_F_KEYPAIR_GET_PARAMETERS); }
int HVX_PrivateKeyGetParameters(PKEY_CTX* key) {
  return get_parameters(key, kPriv, HVX_F_PRIVATE_KEY_GET_PARAMETERS);
}
int HVX_PublicKeyGetParameters(PKEY_CTX* key) { return get_parameters(key, kPub, HVX_F_PUBLIC_KEY_GET_PARAMETERS); }

PKEY_CTX* HVX_KeyPairGetPublicKey(PKEY_CTX* key) {
  constexpr int F = HVX_F_KEYPAIR_GET_PUBLIC_KEY;
  if (!is_key(key)) return nullptr;
  // A handle without a record passes this test and is stopped by the next one.
  if (key->pkey != nullptr && !gost_type(key->pkey->type)) {
    fail(kPair, F, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  if (!HVX_has_public(key)) {
    fail(kPair, F, ERR_R_INVALID_PARAMETER);
    return nullptr;
  }
  // The new handle refers to the same record, so it stays usable after the pair is freed, and must
  // be freed on its own.
  return share(key, false);
}

PKEY_CTX* HVX_KeyPairGetPrivateKey(PKEY_CTX* key) {
  constexpr int F = HVX_F_KEYPAIR_GET_PRIVATE_KEY;
  if (!is_key(key)) return nullptr;
  if (key->pkey != nullptr && !gost_type(key->pkey->type)) {
    fail(kPair, F, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  if (!HVX_has_private(key)) {
    fail(kPair, F, ERR_R_INVALID_PARAMETER);
    return nullptr;
  }
  // The PSE goes along because encoding or writing the private key through the new handle requires
  // it.
  return share(key, true);
}

PKEY_CTX* HVX_PrivateKeyGetPublicKey(PKEY_CTX* key) {
  constexpr int F = HVX_F_PRIVATE_KEY_GET_PUBLIC_KEY;
  if (!is_key(key)) return nullptr;
  if (!HVX_has_private(key)) {
    fail(kPriv, F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  // A missing public part is computed under the handle's PSE and stored in the key itself, so the
  // private handle has it from then on too.
  if (!HVX_has_public(key) && !EVP_PKEY_generate_pubkey(key->pkey->key, key->pse)) {
    fail(kPriv, F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  return share(key, false);
}

int HVX_IsKeyPair(PKEY_CTX* priv, PKEY_CTX* pub) {
  constexpr int F = HVX_F_KEYPAIR_IS_PAIR;
  if (!is_key(priv) || !is_key(pub)) return 0;
  if (!HVX_has_private(priv) || !HVX_has_public(pub)) return fail(kPair, F, ERR_R_INVALID_PARAMETER);
  if (!gost_type(priv->pkey->type) || !gost_type(pub->pkey->type))
    return fail(kPair, F, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
  // Differing types, or a private handle without its public part, give 0 with no error queued. The
  // public part is not derived here; HVX_PrivateKeyGetPublicKey fills it in.
  if (priv->pkey->type != pub->pkey->type || !HVX_has_public(priv)) return 0;
  return EVP_PKEY_cmp(priv->pkey->key, pub->pkey->key) == 1 ? 1 : 0;
}

int HVX_KeyPairGetEncoded(PKEY_CTX* key, unsigned char* buf, int* len, int encoding) {
  if (!is_key(key)) return 0;
  return get_encoded(key, buf, len, encoding, kPair, HVX_F_KEYPAIR_GET_ENCODED);
}

int HVX_PublicKeyGetEncoded(PKEY_CTX* key, unsigned char* buf, int* len, int encoding) {
  if (!is_key(key)) return 0;
  return get_encoded(key, buf, len, encoding, kPub, HVX_F_PUBLIC_KEY_GET_ENCODED);
}

// Adds two checks to the shared path: the handle must hold a private key, and the key must not
// live on a token.
int HVX_PrivateKeyGetEncoded(PKEY_CTX* key, unsigned char* buf, int* len, int encoding) {
  constexpr int F = HVX_F_PRIVATE_KEY_GET_ENCODED;
  if (!is_key(key)) return 0;
  if (!HVX_has_private(key)) return fail(kPriv, F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  if (is_token(key)) return fail(kPriv, F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  return get_encoded(key, buf, len, encoding, kPriv, F);
}

// This and the following writers differ in the encoding code, 0 to 3 as in make_encoded, and in
// the module and function their errors name. All need a path on the handle.
int HVX_KeyPairWritePrivateKey(PKEY_CTX* key) {
  return is_key(key) ? write_encoded(key, 0, kPair, HVX_F_KEYPAIR_WRITE_PRIVATE_KEY) : 0;
}
int HVX_KeyPairWriteRawPrivateKey(PKEY_CTX* key) {
  return is_key(key) ? write_encoded(key, 1, kPair, HVX_F_KEYPAIR_WRITE_RAW_PRIVATE_KEY) : 0;
}
int HVX_KeyPairWriteRawPublicKey(PKEY_CTX* key) {
  return is_key(key) ? write_encoded(key, 2, kPair, HVX_F_KEYPAIR_WRITE_RAW_PUBLIC_KEY) : 0;
}
int HVX_KeyPairWritePublicKey(PKEY_CTX* key) {
  return is_key(key) ? write_encoded(key, 3, kPair, HVX_F_KEYPAIR_WRITE_PUBLIC_KEY) : 0;
}
int HVX_PublicKeyWriteRaw(PKEY_CTX* key) {
  return is_key(key) ? write_encoded(key, 2, kPub, HVX_F_PUBLIC_KEY_WRITE_RAW) : 0;
}
int HVX_PublicKeyWrite(PKEY_CTX* key) { return is_key(key) ? write_encoded(key, 3, kPub, HVX_F_PUBLIC_KEY_WRITE) : 0; }

// ---- private keys ----

int HVX_PrivateKeySetPasswordCallback(PKEY_CTX* key, pem_password_cb cb, void* user_data) {
  if (!is_key(key)) return 0;
  // The user data is not set when the callback was refused. If the second step fails, the new
  // callback stays in place.
  const bool ok = PKEY_CTX_set_passwd_callback(key, cb) == 1 && PKEY_CTX_set_user_data(key, user_data) == 1;
  return ok ? 1 : fail(kPriv, HVX_F_PRIVATE_KEY_SET_PASSWORD_CALLBACK, ERR_R_INTERNAL_ERROR);
}

int HVX_PrivateKeySetPath(PKEY_CTX* key, const char* path) {
  if (!is_key(key)) return 0;
  return PKEY_CTX_set_path(key, path) == 1 ? 1 : fail(kPriv, HVX_F_PRIVATE_KEY_SET_PATH, ERR_R_INTERNAL_ERROR);
}

int HVX_PrivateKeySetEncoded(PKEY_CTX* key, const unsigned char* data, int len) {
  if (!is_key(key)) return 0;
  return PKEY_CTX_set_buffer(key, data, len) == 1 ? 1
                                                    : fail(kPriv, HVX_F_PRIVATE_KEY_SET_ENCODED, ERR_R_INTERNAL_ERROR);
}

int HVX_PrivateKeySetPassword(PKEY_CTX* key, const unsigned char* passwd, int len) {
  if (!is_key(key)) return 0;
  return PKEY_CTX_set_passwd(key, passwd, len) == 1 ? 1
                                                      : fail(kPriv, HVX_F_PRIVATE_KEY_SET_PASSWORD, ERR_R_INTERNAL_ERROR);
}

// The PSE must be set before reading, unlike the path or data, whose absence is left to
// PKEY_CTX_read.
int HVX_PrivateKeyRead(PKEY_CTX* key) {
  if (!is_key(key)) return 0;
  if (key->pse == nullptr) return fail(kPriv, HVX_F_PRIVATE_KEY_SET_PATH, ERR_R_ILLEGAL_STATE);
  return PKEY_CTX_read(key) == 1 ? 1 : fail(kPriv, HVX_F_PRIVATE_KEY_SET_PATH, ERR_R_INTERNAL_ERROR);
}

// Call order: set the PSE, then the data or path, then read. Both algorithm and set must be given,
// as raw bytes carry neither.
int HVX_PrivateKeyReadRaw(PKEY_CTX* key, int alg, int params) {
  return read_raw_into(key, alg, params, true, kPriv, HVX_F_PRIVATE_KEY_READ_RAW);
}

int HVX_PrivateKeyWriteRaw(PKEY_CTX* key) {
  constexpr int F = HVX_F_PRIVATE_KEY_WRITE_RAW;
  if (!is_key(key)) return 0;
  if (!HVX_has_private(key)) return fail(kPriv, F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  if (is_token(key)) return fail(kPriv, F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  return write_encoded(key, 1, kPriv, F);
}

int HVX_PrivateKeyWrite(PKEY_CTX* key) {
  constexpr int F = HVX_F_PRIVATE_KEY_WRITE;
  if (!is_key(key)) return 0;
  if (!HVX_has_private(key)) return fail(kPriv, F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  // Both are needed up front, as the key is written by PKEY_CTX_write to the handle's own path and
  // not through write_encoded.
  if (key->pse == nullptr || path_of(key) == nullptr) return fail(kPriv, F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  return PKEY_CTX_write(key, 0, 0) == 1 ? 1 : fail(kPriv, F, ERR_R_INTERNAL_ERROR, LAST_ERROR_FILE_WRITE);
}

// ---- public keys ----

int HVX_PublicKeySetPath(PKEY_CTX* key, const char* path) {
  if (!is_key(key)) return 0;
  return PKEY_CTX_set_path(key, path) == 1 ? 1 : fail(kPub, HVX_F_PUBLIC_KEY_SET_PATH, ERR_R_INTERNAL_ERROR);
}

int HVX_PublicKeySetEncoded(PKEY_CTX* key, const unsigned char* data, int len) {
  if (!is_key(key)) return 0;
  return PKEY_CTX_set_buffer(key, data, len) == 1 ? 1 : fail(kPub, HVX_F_PUBLIC_KEY_SET_ENCODED, ERR_R_INTERNAL_ERROR);
}

int HVX_PublicKeyReadRaw(PKEY_CTX* key, int alg, int params) {
  return read_raw_into(key, alg, params, false, kPub, HVX_F_PUBLIC_KEY_READ_RAW);
}

// Expects the DER public key structure that encoding 3 produces, which names its own algorithm, so
// no parameters are passed. The handle's old key survives a failed read.
int HVX_PublicKeyRead(PKEY_CTX* key) {
  constexpr int F = HVX_F_PUBLIC_KEY_READ;
  if (!is_key(key)) return 0;
  BUFFER* in = input_of(key);
  if (in == nullptr) return fail(kPub, F, ERR_R_INTERNAL_ERROR);
  const unsigned char* p = in->data;
  X509_PUBKEY* x = d2i_X509_PUBKEY(nullptr, &p, in->length);
  BUFFER_free(in);
  EVP_PKEY* evp = x != nullptr ? X509_PUBKEY_get(x) : nullptr;
  X509_PUBKEY_free(x);
  PKEY* rec = evp != nullptr ? PKEY_split_light(evp) : nullptr;
  // The record has its own hold on the key by now, so this reference is given up whether or not
  // the split succeeded.
  EVP_PKEY_free(evp);
  if (rec == nullptr) return fail(kPub, F, ERR_R_INTERNAL_ERROR);
  replace_key(key, rec);
  return 1;
}

// The old key record goes before anything is read, so a failed read leaves
// the handle empty.
int HVX_PublicKeyReadCertificate(PKEY_CTX* key) {
  constexpr int F = HVX_F_PUBLIC_KEY_READ_CERTIFICATE;
  if (!is_key(key)) return 0;
  replace_key(key, nullptr);
  // Same precedence as input_of: data on the handle wins over the path.
  const bool have_data = key->buffer != nullptr && key->buffer->data != nullptr;
  if (!have_data && path_of(key) == nullptr) return fail(kPub, F, ERR_R_ILLEGAL_STATE);
  CERT_CTX* cert = CERT_CTX_new();
  if (cert == nullptr) return fail(kPub, F, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
  const bool set = have_data ? CERT_CTX_set_buffer(cert, key->buffer->data, key->buffer->length) == 1
                             : CERT_CTX_set_path(cert, path_of(key)) == 1;
  const CERT* view = set && CERT_CTX_read(cert) == 1 ? CERT_CTX_get_cert(cert) : nullptr;
  EVP_PKEY* evp = view != nullptr ? X509_get_pubkey(view->x509) : nullptr;
  // view points into cert, so the public key is taken out before cert is freed; evp is a reference
  // of our own.
  CERT_CTX_free(cert);
  if (evp == nullptr) return fail(kPub, F, ERR_R_INTERNAL_ERROR);
  // Narrower than gost_type: certificates with keys of types 177 and 272 are refused, as is any
  // non-GOST key.
  if (!ec_type(evp->type)) {
    EVP_PKEY_free(evp);
    return fail(kPub, F, ERR_R_UNKNOWN_ALGORITHM);
  }
  PKEY* rec = PKEY_new();
  if (rec == nullptr) {
    EVP_PKEY_free(evp);
    return fail(kPub, F, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
  }
  rec->type = evp->type;
  rec->bits = EVP_PKEY_bits(evp);
  // The record takes over evp directly, so it is not freed here, unlike in HVX_PublicKeyRead,
  // where the split record has its own hold.
  rec->key = evp;
  replace_key(key, rec);
  return 1;
}

}  // namespace vorna
