// The elliptic-curve self-tests on secp112r2: signing with a given nonce,
// verification against a public point given as text, and key agreement
// between two tagged ECDH objects, with the operations the last one uses.
#include <cstring>

#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "core/mem.hpp"
#include "publickey/ecgost_proc.hpp"
#include "publickey/selftest_pk.hpp"

namespace vorna {
namespace {

#include "publickey/selftest_pk_vectors.inc"

void err(int func, int reason) { VORNA_ERR(ERR_LIB_ECGOST, func, reason); }

// A key on a fresh secp112r2 curve.
ECGOST* test_key() {
  // The local hold on the curve is dropped whether or not a key was made, so the key's later use
  // of the curve rests on the hold ECGOST_new took. The result may be null, and the test bodies
  // check for that.
  ECURVE* c = ECURVE_init(ECGOST_get_secp112r2());
  ECGOST* k = c != nullptr ? ECGOST_new(c) : nullptr;
  ECURVE_free(c);
  return k;
}

// Octets from the caller carry no length: it follows from the form byte.
ECPOINT* point_from(const unsigned char* in, ECURVE* curve) {
  // On secp112r2 the field takes 14 octets, so form byte 4 means 1 + 2 * 14 = 29 octets, 2 or 3
  // means 15, and 0 (infinity) just 1. Another form byte gives 0 and no point. The caller's buffer
  // must hold the full length its first byte announces.
  const long L = ecurve_field_len(curve);
  const long n = in[0] == 0 ? 1 : in[0] == 4 ? 1 + 2 * L : (in[0] == 2 || in[0] == 3) ? 1 + L : 0;
  if (n == 0) return nullptr;
  return ECPOINT_bin2point(nullptr, in, n, curve);
}

// Signs a fixed hash value with a fixed private number. The nonce is set up beforehand from kEcK,
// because a random one would give a different signature on each run and nothing could be compared
// byte for byte.
bool sign_body() {
  if (ECGOST_check_data_integrity() != 1) return false;
  ECGOST* key = test_key();
  bool ok = key != nullptr && selftest_set_number(&key->d, kEcD, sizeof kEcD) && BN_mask(key->d) &&
            ECGOST_sign_setup(key, kEcK, sizeof kEcK, nullptr) == 1;
  unsigned char sig[64];
  unsigned int n = 0;
  ok = ok && ECGOST_sign(0, key, kEcH, sizeof kEcH, sig, &n) == 1 && n == sizeof kEcSig;
  unsigned char want[sizeof kEcSig];
  std::memcpy(want, kEcSig, sizeof want);
  // The corruption switch changes the expected bytes, not the computed ones, so a correct
  // signature then has to fail the comparison.
  if (selftest::corrupted(selftest::kEcSign)) want[0] ^= 1;
  // The comparison stays behind ok because sig is uninitialised when an earlier step failed.
  ok = ok && std::memcmp(sig, want, sizeof want) == 0;
  ECGOST_free(key);
  return ok;
}

bool verify_body() {
  if (ECGOST_check_data_integrity() != 1) return false;
  ECGOST* key = test_key();
  unsigned char sig[sizeof kEcSig];
  std::memcpy(sig, kEcSig, sizeof sig);
  if (selftest::corrupted(selftest::kEcVerify)) sig[0] ^= 1;
  // Only the public point is set, as verification needs no private number. Here the corruption
  // switch damages the input signature, so the rejection has to come from ECGOST_verify itself.
  const bool ok = key != nullptr && ECPOINT_hex2point(&key->Q, kEcQ, key->curve) != nullptr &&
                  ECGOST_verify(0, key, kEcH, sizeof kEcH, sig, sizeof sig) == 1;
  ECGOST_free(key);
  return ok;
}

bool dh_body() {
  if (ECGOST_check_data_integrity() != 1) return false;
  ECDH* a = ecdh_new();
  ECDH* b = ecdh_new();
  bool ok = a != nullptr && b != nullptr;
  // The tag must be set before the first agreement: ECGOST_DH_check returns 1 at once for a tagged
  // object, so the agreement does not start this same test again.
  if (ok) a->test_tag = b->test_tag = ECGOST_DH_CHECK_TAG;
  unsigned char pa[64], pb[64], sa[32], sb[32];
  int la = sizeof pa, lb = sizeof pb, na = sizeof sa, nb = sizeof sb;
  // Each side takes a fixed pair, then combines its private number with the other side's exported
  // point. Both exports must be 29 octets, the uncompressed form. The two results must match each
  // other here and the stored answer below, so an error common to both sides is caught as well.
  ok = ok && _ECGOST_DH_generate_key(a, nullptr, kDhDa, kDhQa, pa, &la, 0) == 1 &&
       _ECGOST_DH_generate_key(b, nullptr, kDhDb, kDhQb, pb, &lb, 0) == 1 && la == 29 && lb == 29 &&
       _ECGOST_DH_compute_key(a, pb, sa, &na) == 1 && _ECGOST_DH_compute_key(b, pa, sb, &nb) == 1 &&
       na == nb && na == static_cast<int>(sizeof kDhShared) && std::memcmp(sa, sb, sizeof kDhShared) == 0;
  unsigned char want[sizeof kDhShared];
  std::memcpy(want, kDhShared, sizeof want);
  if (selftest::corrupted(selftest::kEcDh)) want[0] ^= 1;
  ok = ok && std::memcmp(sa, want, sizeof want) == 0;
  ::OPENSSL_cleanse(sa, sizeof sa);
  ::OPENSSL_cleanse(sb, sizeof sb);
  ECDH_free(a);
  ECDH_free(b);
  return ok;
}

// Returns 0 so that callers can use it directly as their failure result.
int ec_fail(bool last_error) {
  VORNA_ERR(ERR_LIB_GOSTS, GOSTS_F_EC_CHECK, ERR_R_SELF_TEST);
  if (last_error) ERR_set_last_error(LAST_ERROR_INTERNAL);
  return 0;
}

}  // namespace

int ECGOST_check(void*) { return selftest::scheduled(selftest::kEcSign, sign_body) == 1 ? 1 : ec_fail(true); }

int ECGOST_check_verify(void*) {
  return selftest::scheduled(selftest::kEcVerify, verify_body) == 1 ? 1 : ec_fail(true);
}

// The tag is looked at before the scheduler, so tagged objects neither run the test nor receive
// its stored outcome. A null object goes on to the scheduled test.
int ECGOST_DH_check(ECDH* ecdh) {
  if (ecdh != nullptr && ecdh->test_tag == ECGOST_DH_CHECK_TAG) return 1;
  return selftest::scheduled(selftest::kEcDh, dh_body) == 1 ? 1 : ec_fail(false);
}

// The new object carries no test tag; dh_body sets it itself. The caller owns the result and
// releases it with ECDH_free.
ECDH* ecdh_new() {
  ECURVE* c = ECURVE_init(ECGOST_get_secp112r2());
  ECDH* e = c != nullptr ? ECDH_new(c, 2) : nullptr;
  ECURVE_free(c);
  if (e == nullptr) {
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    err(ECGOST_F_ECGOST_DH_INIT, ECGOST_R_ECGOST_LIB);
  }
  return e;
}

int _ECGOST_DH_generate_key(ECDH* ecdh, PSE* pse, const unsigned char* priv, const unsigned char* pub,
                            unsigned char* out, int* len, int flags) {
  if (ecdh == nullptr || len == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    err(ECGOST_F_ECGOST_DH_GENERATE_KEY, ECGOST_R_INVALID_PARAMETERS);
    return 0;
  }
  // Values of an earlier use go first, the private number and the shared secret through the
  // clearing free. Each pointer is reset at once, so a failure further down leaves no dangling
  // pointer in the object.
  BN_clear_free(ecdh->d);
  ecdh->d = nullptr;
  ECPOINT_free(ecdh->Q);
  ecdh->Q = nullptr;
  BN_clear_free(ecdh->secret);
  ecdh->secret = nullptr;
  bool ok = ecdh->curve != nullptr;
  // The pair is taken only when both halves are given; with just one of them it is ignored and a
  // new pair is generated.
  if (ok && priv != nullptr && pub != nullptr) {
    if (pse != nullptr) {
      // The wrapped value and its check value are opened into a masked number.
      ECGOST* k = ECGOST_new(ecdh->curve);
      ok = k != nullptr && selftest_set_number(&k->d, priv, 32) && selftest_set_number(&k->check, priv + 32, 4) &&
           ECGOST_decrypt_opaque(k, pse) == 1;
      // The swap hands the opened number to the ECDH object and leaves null in k, so freeing k
      // does not release it.
      if (ok) std::swap(ecdh->d, k->d);
      ECGOST_free(k);
    } else {
      ok = selftest_set_number(&ecdh->d, priv, 32) && BN_mask(ecdh->d);
    }
    ok = ok && (ecdh->Q = point_from(pub, ecdh->curve)) != nullptr;
  }
  // Runs for a supplied pair too. The fixed answer in dh_body depends on this call keeping a
  // private number that is already set.
  ok = ok && ECDH_generate_key(ecdh) == 1;
  if (ok) {
    unsigned char* buf = nullptr;
    const int n = ECPOINT_point2bin(ecdh->Q, &buf, (flags & ECGOST_FLAG_COMPRESSED) != 0);
    ok = n > 0;
    if (ok) {
      ok = out != nullptr && *len >= n;
      // A buffer that is too small fails the call but still reports the size: with *len 20 and a
      // 29-octet point nothing is copied, *len becomes 29 and the result is 0.
      if (ok) std::memcpy(out, buf, static_cast<size_t>(n));
      *len = n;
    }
    CRYPTO_free(buf);
  }
  if (!ok) {
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    err(ECGOST_F_ECGOST_DH_GENERATE_KEY, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return 1;
}

int _ECGOST_DH_compute_key(ECDH* ecdh, const unsigned char* peer, unsigned char* out, int* len) {
  if (ecdh == nullptr || peer == nullptr || len == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    err(ECGOST_F_ECGOST_DH_COMPUTE_KEY, ECGOST_R_INVALID_PARAMETERS);
    return 0;
  }
  ECPOINT* w = ecdh->curve != nullptr ? point_from(peer, ecdh->curve) : nullptr;
  // The agreement leaves its value in ecdh->secret, which is masked before anything else uses it.
  // The peer's point is needed only for this step and is freed on both outcomes.
  bool ok = w != nullptr && ECDH_compute_key(w, ecdh) == 1 && ecdh->secret != nullptr && BN_mask(ecdh->secret);
  ECPOINT_free(w);
  if (ok) {
    // The clear value goes out big-endian in its own length.
    BnOsslPtr s(bn_to_openssl(ecdh->secret, true));
    ok = s != nullptr;
    if (ok) {
      // Leading zero octets are dropped, so the length can vary between agreements: a value of 105
      // bits takes 14 octets, one of 104 bits takes 13. Callers must use the returned *len and not
      // assume the field size.
      const int n = (::BN_num_bits(s.get()) + 7) / 8;
      ok = out != nullptr && *len >= n;
      if (ok) ::BN_bn2bin(s.get(), out);
      *len = n;
    }
  }
  if (!ok) {
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    err(ECGOST_F_ECGOST_DH_COMPUTE_KEY, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return 1;
}

}  // namespace vorna
