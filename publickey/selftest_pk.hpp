// Known-answer self-tests of GOST R 34.10-94 verification and of
// elliptic-curve signing, verification and key agreement, the integrity
// check of the GOST R 34.10-94 tables, and the two runs over every test.
//
// The entry-point tests keep the once-per-second rule of symmetric/selftest.hpp:
// within a second of a run its outcome is given again (a failure stays a
// failure), a call from inside the running test passes at once. A failing
// test queues GOSTS (78) function 137 (GOST R 34.10-94) or 140 (elliptic
// curves) with reason 11, and sets last error 12 except the key-agreement
// test; the entry point that called it fails with its own entries.
#pragma once

#include "publickey/ecgost.hpp"
#include "publickey/gosts.hpp"
#include "symmetric/selftest.hpp"

namespace vorna {

// Function codes of library 78 (no texts).
enum : int {
  GOSTS_F_VERIFY_CHECK = 137,
  GOSTS_F_EC_CHECK = 140,
};

// The tag of the key-agreement test's own ECDH objects: their agreement
// skips the nested test.
inline constexpr int ECGOST_DH_CHECK_TAG = 0x56535409;

// Digests the 29 built-in GOST R 34.10-94 tables with GOST R 34.11-94 and
// compares with the digest taken by the first check in the process (kept
// under lock 17 "rand"). A failure queues GOSTE (72) function 115 reason 12.
int GOSTS_check_data_integrity();

// The GOST R 34.10-94 verification test over a toy key; run by GOSTS_verify
// and the procedural verify entry points.
int GOSTS_verify_check();
// Hooks without a test: each returns 1.
int GOSTS_sign_check();
int GOSTS_DH_check();
int GOSTS_EG_check();

// Reads n big-endian bytes into *r (made when NULL); false when the number
// could not be made.
bool selftest_set_number(BIGNUM** r, const unsigned char* in, int n);

// The elliptic-curve tests on secp112r2 (ECGOST_check, ECGOST_check_verify
// and ECGOST_DH_check are declared in ecgost.hpp).

// Operations of the key-agreement test.
// An ECDH in mode 2 on a fresh secp112r2 curve.
ECDH* ecdh_new();
// Releases the object's values; with both a 32-byte private value (followed
// by a 4-byte check value when a PSE unwraps it) and public octets given the
// pair is taken from them, else one is generated; the public point goes out
// (compressed under flag bit 2) when it fits, its length in any case.
int _ECGOST_DH_generate_key(ECDH* ecdh, PSE* pse, const unsigned char* priv, const unsigned char* pub,
                            unsigned char* out, int* len, int flags);
// The shared value with the peer's point octets, kept masked in the object
// and copied out big-endian in its own length when it fits.
int _ECGOST_DH_compute_key(ECDH* ecdh, const unsigned char* peer, unsigned char* out, int* len);

// The full run: the three integrity checks, then the entry-point tests with
// no object; a failure queues GOSTS function 140 reason 11.
int HVXLIB_check_environment();
// The vector run: GOSTE_test, GOSTH_test, ECGOST_test.
int HVXLIB_test_all();

}  // namespace vorna
