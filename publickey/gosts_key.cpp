// GOST R 34.10-94 key lifecycle, the built-in parameter sets and sizes.
#include <cstdlib>
#include <cstring>

#include "core/check_ram.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "publickey/gosts.hpp"
#include "publickey/gosts_tables.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {

namespace {

// Creates, empties and frees the reference-counted key record, fills its p, q and a from static
// byte tables, maps between parameter sets and ids, and computes signature sizes. A new key holds
// no numbers; an assign call or CP_R3410_nid2params supplies them, and both routes end in
// set_params, which replaces all three or none. GOSTS_free drops one reference and releases the
// contents with the last one, while GOSTS_clean empties the key whatever its count. The table
// getters return static storage, which the caller must not free.
constexpr int kCpSets = 7;

void clear_num(BIGNUM** n) {
  BN_clear_free(*n);
  *n = nullptr;
}

// The bytes pass through a temporary OpenSSL number, released on return; the result is a separate
// library number that the caller owns, or null when either step fails.
BIGNUM* bn_from_bytes(const unsigned char* b, int n) {
  BnOsslPtr v(::BN_bin2bn(b, n, nullptr));
  return v ? dh_bn_new_from(v.get()) : nullptr;
}

// Replaces p, q and a by the given set; 1, or 0 with the key unchanged.
int set_params(GOSTS* key, const unsigned char* p, const unsigned char* q, const unsigned char* a) {
  // All three numbers exist before the key is touched, so a failed allocation cannot leave p of
  // one set beside q of another.
  BIGNUM* np = bn_from_bytes(p, 128);
  BIGNUM* nq = bn_from_bytes(q, 32);
  BIGNUM* na = bn_from_bytes(a, 128);
  if (np == nullptr || nq == nullptr || na == nullptr) {
    BN_clear_free(np);
    BN_clear_free(nq);
    BN_clear_free(na);
    return 0;
  }
  clear_num(&key->p);
  clear_num(&key->q);
  clear_num(&key->a);
  key->p = np;
  key->q = nq;
  key->a = na;
  return 1;
}

// Relies on the set ids being consecutive and in the order of the tables: B gives 1 and XchC gives
// 6. An id outside that range gives 0, which selects set A.
int cp_index(int nid) {
  if (nid >= NID_CryptoPro_GostR3410_94_B_ParamSet && nid <= NID_CryptoPro_GostR3410_94_XchC_ParamSet)
    return nid - NID_CryptoPro_GostR3410_94_A_ParamSet;
  return 0;
}

// 1 when the number equals the n big-endian bytes.
bool equals(const BIGNUM* v, const unsigned char* b, int n) {
  if (v == nullptr || v->neg) return false;
  unsigned char buf[128];
  // The size test comes first so that the fixed buffer is enough: for n = 32, a number of 257 bits
  // is rejected before it is written out.
  if (n > 128 || BN_num_bits(v) > 8 * n || BN_bn2bin_n(v, buf, n) == 0) return false;
  return std::memcmp(buf, b, static_cast<size_t>(n)) == 0;
}

int q_bytes(const GOSTS* key) { return (BN_num_bits(key->q) + 7) / 8; }

// Length of a DER header and contents of n content bytes.
int der_len(int n) {
  // The header is a tag byte plus one, two or three length bytes: 127 content bytes take 129 in
  // all, 128 take 131 and 256 take 260. The last case holds up to 65535.
  if (n < 128) return 2 + n;
  if (n < 256) return 3 + n;
  return 4 + n;
}

}  // namespace

GOSTS* GOSTS_new() {
  auto* key = static_cast<GOSTS*>(std::malloc(sizeof(GOSTS)));
  if (key == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    VORNA_ERR(ERR_LIB_GOSTS, GOSTS_F_GOSTS_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (!HVXLIB_check_ram(key, sizeof(GOSTS))) {
    VORNA_ERR(ERR_LIB_GOSTE, GOSTS_F_GOSTS_NEW, ERR_R_CHECK_RAM);
    std::free(key);
    return nullptr;
  }
  // Zeroing makes every number pointer null, which the assign functions read as "no parameters
  // yet".
  std::memset(key, 0, sizeof(GOSTS));
  key->references = 1;
  key->write_params = 1;
  key->sign_paramset = NID_CryptoPro_GostR3410_94_A_ParamSet;
  key->hash_paramset = NID_CryptoPro_GostR3411_94_ParamSet;
  key->cipher_paramset = 0;
  return key;
}

void GOSTS_clean(GOSTS* key) {
  if (key == nullptr) return;
  for (BIGNUM** n : {&key->p, &key->q, &key->a, &key->y, &key->x, &key->check, &key->k, &key->r, &key->xr, &key->h})
    clear_num(n);
  // The PSE reference has to be dropped before the wipe below, which erases the only pointer to it
  // here.
  PSE_free(key->pse);
  // The count survives the wipe, so other holders can still call GOSTS_free correctly. The
  // remaining fields become 0 rather than the defaults of GOSTS_new; a sign_paramset of 0 still
  // selects set A through cp_index.
  const int refs = key->references;
  secure_zero(key, sizeof(GOSTS));
  key->references = refs;
}

void GOSTS_free(GOSTS* key) {
  if (key == nullptr) return;
  // A result above 0 means that other references remain, and the key must stay intact for them.
  if (CRYPTO_add(&key->references, -1, CRYPTO_LOCK_R3410) > 0) return;
  GOSTS_clean(key);
  secure_zero(key, sizeof(GOSTS));
  std::free(key);
}

const unsigned char* GOSTS_get_p_parameter() { return gosts::kDefaultP; }
const unsigned char* GOSTS_get_q_parameter() { return gosts::kDefaultQ; }
const unsigned char* GOSTS_get_a_parameter() { return gosts::kDefaultA; }
const unsigned char* GOSTS_get_dh_p_parameter() { return gosts::kDhP; }
const unsigned char* GOSTS_get_dh_a_parameter() { return gosts::kDhA; }
const unsigned char* GOSTS_get_test_p_parameter() { return gosts::kTestP; }
const unsigned char* GOSTS_get_test_q_parameter() { return gosts::kTestQ; }
const unsigned char* GOSTS_get_test_a_parameter() { return gosts::kTestA; }

// A negative index is treated like one past the end: both read row 0, so the lookup stays inside
// the table.
const unsigned char* CP_R3410_get_p_parameter(int index) {
  return gosts::kCpP[index < 0 || index >= kCpSets ? 0 : index];
}
const unsigned char* CP_R3410_get_q_parameter(int index) {
  return gosts::kCpQ[index < 0 || index >= kCpSets ? 0 : index];
}
const unsigned char* CP_R3410_get_a_parameter(int index) {
  return gosts::kCpA[index < 0 || index >= kCpSets ? 0 : index];
}

int R3410_assign_parameters(GOSTS* key) {
  if (key == nullptr) return 0;
  // Only a complete set is kept. If one of the three is missing, all are replaced, so that they
  // always come from the same set.
  if (key->p != nullptr && key->q != nullptr && key->a != nullptr) return 1;
  return set_params(key, gosts::kDefaultP, gosts::kDefaultQ, gosts::kDefaultA);
}

int CP_R3410_assign_parameters(GOSTS* key) {
  if (key == nullptr) return 0;
  if (key->p != nullptr && key->q != nullptr && key->a != nullptr) return 1;
  const int i = cp_index(key->sign_paramset);
  return set_params(key, gosts::kCpP[i], gosts::kCpQ[i], gosts::kCpA[i]);
}

int CP_R3410_nid2params(GOSTS* key, int nid) {
  // Stricter than CP_R3410_assign_parameters: an unknown id fails instead of falling back to set
  // A, and a set already in the key is replaced.
  if (key == nullptr || nid < NID_CryptoPro_GostR3410_94_A_ParamSet || nid > NID_CryptoPro_GostR3410_94_XchC_ParamSet)
    return 0;
  const int i = nid - NID_CryptoPro_GostR3410_94_A_ParamSet;
  return set_params(key, gosts::kCpP[i], gosts::kCpQ[i], gosts::kCpA[i]);
}

int CP_R3410_params2nid(const GOSTS* key) {
  if (key == nullptr || key->p == nullptr || key->q == nullptr || key->a == nullptr) return 0;
  // All three numbers must match the same row; a key with foreign parameters gives 0.
  for (int i = 0; i < kCpSets; ++i) {
    if (equals(key->p, gosts::kCpP[i], 128) && equals(key->q, gosts::kCpQ[i], 32) &&
        equals(key->a, gosts::kCpA[i], 128))
      return NID_CryptoPro_GostR3410_94_A_ParamSet + i;
  }
  return 0;
}

int CP_R3410_nid2ndx(int nid) {
  // Only B, C and D have an index of their own here. The exchange sets give 0, unlike in cp_index,
  // so the two mappings are not interchangeable.
  switch (nid) {
    case NID_CryptoPro_GostR3410_94_B_ParamSet: return 1;
    case NID_CryptoPro_GostR3410_94_C_ParamSet: return 2;
    case NID_CryptoPro_GostR3410_94_D_ParamSet: return 3;
    default: return 0;
  }
}

int GOSTS_size(const GOSTS* key) {
  if (key == nullptr || key->q == nullptr) return 0;
  // The added byte is the leading zero that a DER INTEGER needs when its top bit is set, so this
  // is an upper bound. With a 32-byte q, each number takes up to 35 bytes and the whole sequence
  // 72.
  const int one = der_len(q_bytes(key) + 1);
  return der_len(2 * one);
}

int CP_R3410_size(const GOSTS* key) {
  if (key == nullptr) return 0;
  // The raw form has no headers: a 32-byte q gives 64.
  return 2 * q_bytes(key);
}

}  // namespace vorna
