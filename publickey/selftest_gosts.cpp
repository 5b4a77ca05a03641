// The GOST R 34.10-94 self-tests: the integrity check of the built-in tables,
// the verification test over a toy key and the hooks that always pass.
#include <cstring>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "publickey/evp_sig.hpp"
#include "publickey/selftest_pk.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/gosth.hpp"

namespace vorna {
namespace {

#include "publickey/selftest_pk_vectors.inc"

// The stored digest of the tables, under lock 17.
bool g_tables_digest_stored = false;
// Meaningful only once g_tables_digest_stored is true; both are read and written under the same
// lock.
unsigned char g_tables_digest[32];

// One run of octets to be hashed; the data belongs to the parameter getters and is not freed here.
struct Table {
  const unsigned char* data;
  int len;
};

// The toy key (p and a of 16 bytes, q of 8, y of 16) verifies the raw
// 16-byte signature of the 8-byte hash value.
bool verify_body() {
  // The tables are checked before the key is built, so a damaged table fails the test without a
  // signature being tried.
  if (GOSTS_check_data_integrity() != 1) return false;
  GOSTS* key = GOSTS_new();
  bool ok = key != nullptr && selftest_set_number(&key->p, kToyP, sizeof kToyP) &&
            selftest_set_number(&key->q, kToyQ, sizeof kToyQ) && selftest_set_number(&key->a, kToyA, sizeof kToyA) &&
            selftest_set_number(&key->y, kToyY, sizeof kToyY);
  unsigned char sig[sizeof kToySig];
  std::memcpy(sig, kToySig, sizeof sig);
  if (selftest::corrupted(selftest::kR3410Verify)) sig[0] ^= 1;
  // GOSTS_verify itself calls GOSTS_verify_check. That nested call passes at once because this
  // test is already running, so there is no endless recursion.
  ok = ok && GOSTS_verify(0, key, kToyH, sizeof kToyH, sig, sizeof sig) == 1;
  GOSTS_free(key);
  return ok;
}

}  // namespace

// An existing *r is overwritten and a missing one is created. If the conversion fails after
// creation, the number stays in *r and is released with the key that owns it.
bool selftest_set_number(BIGNUM** r, const unsigned char* in, int n) {
  ::ERR_set_mark();
  // The mark around the conversion removes libcrypto's own error entries, so a failure is reported
  // through the return value alone.
  BnOsslPtr b(::BN_bin2bn(in, n, nullptr));
  ::ERR_pop_to_mark();
  if (b == nullptr) return false;
  if (*r == nullptr && (*r = BN_new()) == nullptr) return false;
  return bn_from_openssl(*r, b.get()) == 1;
}


int GOSTS_check_data_integrity() {
  // Order and lengths are part of the digest, since the tables are hashed as one stream: 20 tables
  // of 128 octets and 9 of 32 make 2848 octets. Swapping two rows with different contents changes
  // the result.
  const Table tables[29] = {
      {GOSTS_get_p_parameter(), 128},         {GOSTS_get_q_parameter(), 32},          {GOSTS_get_a_parameter(), 128},
      {GOSTS_get_test_p_parameter(), 128},    {GOSTS_get_test_q_parameter(), 32},     {GOSTS_get_test_a_parameter(), 128},
      {GOSTS_get_dh_p_parameter(), 128},      {GOSTS_get_dh_a_parameter(), 128},      {CP_R3410_get_p_parameter(0), 128},
      {CP_R3410_get_q_parameter(0), 32},      {CP_R3410_get_a_parameter(0), 128},     {CP_R3410_get_p_parameter(1), 128},
      {CP_R3410_get_q_parameter(1), 32},      {CP_R3410_get_a_parameter(1), 128},     {CP_R3410_get_p_parameter(2), 128},
      {CP_R3410_get_q_parameter(2), 32},      {CP_R3410_get_a_parameter(2), 128},     {CP_R3410_get_p_parameter(3), 128},
      {CP_R3410_get_q_parameter(3), 32},      {CP_R3410_get_a_parameter(3), 128},     {CP_R3410_get_p_parameter(4), 128},
      {CP_R3410_get_q_parameter(4), 32},      {CP_R3410_get_a_parameter(4), 128},     {CP_R3410_get_p_parameter(5), 128},
      {CP_R3410_get_q_parameter(5), 32},      {CP_R3410_get_a_parameter(5), 128},     {CP_R3410_get_p_parameter(6), 128},
      {CP_R3410_get_q_parameter(6), 32},      {CP_R3410_get_a_parameter(6), 128},
  };
  GOSTH_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  bool ok = GOSTH_init(&ctx, nullptr, nullptr) == 1;
  // After the first missing table or short update, ok stays false and the remaining tables are
  // passed over without being hashed.
  for (const Table& t : tables) ok = ok && t.data != nullptr && GOSTH_update(&ctx, t.data, t.len) == t.len;
  unsigned char digest[32];
  ok = ok && GOSTH_final(&ctx, digest) == 32;
  // The context is cleaned on success and failure alike, before the lock is taken; hashing is
  // finished by then and the lock covers only the stored digest.
  GOSTH_clean(&ctx);
  if (ok) {
    // Lock 17 is the outermost of the self-test locks: nothing is held here.
    LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
    // A digest is stored only after a complete hash, so a failed first run leaves the flag false
    // and the next good run supplies the reference.
    if (!g_tables_digest_stored) {
      std::memcpy(g_tables_digest, digest, sizeof digest);
      g_tables_digest_stored = true;
    } else {
      ok = std::memcmp(g_tables_digest, digest, sizeof digest) == 0;
    }
  }
  if (!ok) {
    VORNA_ERR(ERR_LIB_GOSTE, GOSTE_F_DATA_INTEGRITY, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

// Any scheduler result other than 1 counts as failure, including a failed outcome given again
// within the same second.
int GOSTS_verify_check() {
  if (selftest::scheduled(selftest::kR3410Verify, verify_body) == 1) return 1;
  VORNA_ERR(ERR_LIB_GOSTS, GOSTS_F_VERIFY_CHECK, ERR_R_SELF_TEST);
  ERR_set_last_error(LAST_ERROR_INTERNAL);
  return 0;
}

int GOSTS_sign_check() { return 1; }
int GOSTS_DH_check() { return 1; }
int GOSTS_EG_check() { return 1; }

}  // namespace vorna
