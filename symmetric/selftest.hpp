// Known-answer self-tests of GOST 28147-89 and GOST R 34.11-94, and the
// integrity check of the S-box tables.
//
// The entry-point tests run at most once per second for the process: within a
// second of a run the outcome of that run is given again (a failure stays a
// failure). A context that carries a test's own tag, and any call made from
// inside a running test on the same thread, passes at once. A failing test
// queues its entry and sets last error 12; the entry point that called it fails.
#pragma once

#include <cstdint>
#include <ctime>

#include "symmetric/gost89.hpp"

namespace vorna {

struct GOSTH_CTX;

// Tags that the tests write into the self-test markers of their own contexts.
inline constexpr uint64_t GOSTE_SS_CHECK_TAG = 0x5653540151535301ULL;
inline constexpr uint64_t GOSTE_GAMMA_CHECK_TAG = 0x5653540147414d02ULL;
inline constexpr uint64_t GOSTE_GAMMA_FB_CHECK_TAG = 0x5653540147464203ULL;
inline constexpr uint64_t GOSTE_MAC_CHECK_TAG = 0x565354014d414304ULL;
inline constexpr uint64_t GOSTH_CHECK_TAG = 0x5653540148534805ULL;

// Known-answer tests: 1 passed or skipped, 0 failed. ctx may be NULL.
int GOSTE_simple_subst_check(GOSTE* ctx);
int GOSTE_gamma_check(GOSTE* ctx);
int GOSTE_gamma_fb_check(GOSTE* ctx);
int GOSTE_check(GOSTE* ctx);  // the gamma-with-feedback test, run by every mode initialiser
int GOSTE_mac_check(GOSTE* ctx);
int GOSTH_check(GOSTH_CTX* ctx);  // run by every GOST R 34.11-94 initialisation

// Digests the 13 known S-boxes and their static tables with GOST R 34.11-94
// and compares with the digest taken by the first check in the process.
int GOSTE_check_data_integrity();

// Vector runs without the time rule; they queue nothing.
int GOSTH_test();
int GOSTE_test();

namespace selftest {
// The entry-point tests of the once-per-second rule: those here, and the
// GOST R 34.10-94 and elliptic-curve tests of publickey/selftest_pk.hpp.
enum Kat : int { kSimpleSubst = 0, kGamma, kGammaFb, kMac, kHash, kR3410Verify, kEcSign, kEcVerify, kEcDh, kNumKats };

// Runs one entry-point test under the once-per-second rule: within a second
// of the last start the outcome of that run is given again; a caller that
// arrives while another thread runs the test runs its own; a call made from
// inside the running test on the same thread passes at once. The body first
// runs its table-integrity check. 1 passed, 0 failed; queues nothing.
int scheduled(Kat kat, bool (*body)());
// Whether the test hook asks for the expected value of a test to be compared
// with one bit flipped.
bool corrupted(Kat kat);

// ---- test hooks ----
// Replaces the clock of the once-per-second rule (NULL: time()).
void set_clock(time_t (*clock)());
// When on, the expected value of the test is compared with one bit flipped.
void corrupt_expected(Kat kat, bool on);
// Forgets every stored run time and outcome.
void reset();
// How many times the body of a test has been started in the process.
unsigned runs(Kat kat);
}  // namespace selftest

}  // namespace vorna
