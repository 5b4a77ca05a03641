// Diffie-Hellman and ElGamal key agreement over a prime modulus, with the
// group order, a masked private value and the last shared value kept in the
// object. Peer values are validated before use; secret exponents run on
// constant-time Montgomery exponentiation, and every draw comes from the
// toolkit's random service.
#pragma once

#include "core/bn.hpp"
#include "core/openssl.hpp"

namespace vorna {

inline constexpr int ERR_LIB_DH = 5;

// Function codes of library 5.
enum : int {
  DH_F_DHPARAMS_PRINT = 100,
  DH_F_DHPARAMS_PRINT_FP = 101,
  DH_F_DH_COMPUTE_KEY = 102,
  DH_F_DH_GENERATE_KEY = 103,
  DH_F_DH_GENERATE_PARAMETERS = 104,
  DH_F_DH_NEW = 105,
  DH_F_EG_GENERATE_KEY = 106,
  DH_F_EG_COMPUTE_KEY = 107,
};
// Reason codes of library 5; shared reasons used: 3 "BN lib", 5 "DH lib".
enum : int {
  DH_R_NO_PRIVATE_VALUE = 100,
  DH_R_INVALID_PUBKEY = 102,
  DH_R_BN_LIB = 3,
  DH_R_DH_LIB = 5,
};

// Keep a Montgomery context for p in the object.
inline constexpr int DH_FLAG_CACHE_MONT_P = 1;

struct DH {
  BIGNUM* p;           // prime modulus
  BIGNUM* q;           // order of g; may be absent
  BIGNUM* g;           // generator
  int length;          // private-value length in bits (informative)
  BIGNUM* pub_key;     // g^x mod p
  BIGNUM* priv_key;    // x, masked
  BIGNUM* shared_key;  // last value of DH_compute_key, masked
  int flags;
  ::BN_MONT_CTX* method_mont_p;  // made on first use when the flag is set
};

// A zeroed object with flags DH_FLAG_CACHE_MONT_P, or NULL: no memory gives
// last error 11 and (5, 105, 33); a failed memory test (78, 105, 10).
DH* DH_new();
// Clears and releases every number and the Montgomery context; NULL accepted.
void DH_free(DH* dh);
// Byte length of p (0 without p).
int DH_size(const DH* dh);
// A fresh key pair: x uniform in 1..bound-1 (bound q, else p - 1), the public
// value g^x mod p. 1, or 0 with soft last error 14 and (5, 103, 3).
int DH_generate_key(DH* dh);
// peer^x mod p, kept masked in the object. Writes it big-endian without
// leading zeros to key when key is not NULL. Returns its byte length, 0 for a
// zero value, -1 on failure. A peer outside 2..p-2 or, with q, outside the
// subgroup of order q is refused: (5, 102, 102) and soft last error 14.
int DH_compute_key(unsigned char* key, const BIGNUM* pub_key, DH* dh);
// ElGamal: with the peer's public value y, draws k; the public value becomes
// g^k mod p (to be sent), the private value y^k mod p (the agreed value),
// masked. 1, or 0 with soft last error 14 and (5, 106, 5).
int EG_generate_key(const BIGNUM* y, DH* dh);
// ElGamal, the receiving side: with the own private value x (masked or not)
// and the received g^k in the public value, the agreed value (g^k)^x mod p
// replaces the private value, masked. 1, or 0 with soft last error 14 and
// (5, 107, 5).
int EG_compute_key(const BIGNUM* x, DH* dh);

// A DH object on a DSA key's domain parameters (p, q, g) holding its public
// value and, when the key has one, its private value masked; NULL when the
// key lacks p or g, or on no memory.
DH* DSA_dup_DH(const ::DSA* dsa);

int GOSTS_DH_test();
int GOSTS_EG_test();

// Loads the texts of library 5 (run by the start-up's error-text loading).
void ERR_load_DH_strings();

// ---- Helpers shared with the GOST R 34.10-94 key ----

// libcrypto's BN_FLG_CONSTTIME (its macro is removed by core/openssl.hpp).
inline constexpr int DH_BN_FLG_CONSTTIME = 0x04;
// Byte length of a libcrypto number.
inline int dh_num_bytes(const ::BIGNUM* b) { return (::BN_num_bits(b) + 7) / 8; }

struct BnCtxFree {
  void operator()(::BN_CTX* c) const { ::BN_CTX_free(c); }
};
using BnCtxPtr = std::unique_ptr<::BN_CTX, BnCtxFree>;

// A new toolkit number holding v (NULL for NULL v or no memory).
BIGNUM* dh_bn_new_from(const ::BIGNUM* v);
// Replaces *dst (cleared and released) by a new number holding v; 1 or 0.
int dh_bn_replace(BIGNUM** dst, const ::BIGNUM* v);
// A uniform draw in 1..bound-1 by rejection sampling over the toolkit's
// random service, with libcrypto's constant-time flag set; NULL when bound is
// below 2 or the service fails (last error 4 when none is installed).
::BIGNUM* dh_rand_range(const ::BIGNUM* bound);
// 1 when 2 <= y <= p-2 and, with q, y^q mod p = 1.
int dh_check_peer(const ::BIGNUM* y, const ::BIGNUM* p, const ::BIGNUM* q, ::BN_CTX* ctx);

}  // namespace vorna
