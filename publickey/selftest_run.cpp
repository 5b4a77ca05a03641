// The integrity check of every built-in table, the full run of the
// self-tests and the vector run.
#include "core/err.hpp"
#include "core/startup.hpp"
#include "publickey/selftest_pk.hpp"

namespace vorna {
namespace {

// GOST R 34.10-94 tables, curve records, S-boxes: the first failure stops.
bool tables_intact() {
  return GOSTS_check_data_integrity() == 1 && ECGOST_check_data_integrity() == 1 &&
         GOSTE_check_data_integrity() == 1;
}

}  // namespace

int HVXLIB_check_data_integrity() {
  if (tables_intact()) return 1;
  VORNA_ERR(ERR_LIB_GOSTE, GOSTE_F_GAMMA_FB_CHECK, ERR_R_INTERNAL_ERROR);
  return 0;
}

int HVXLIB_check_environment() {
  bool ok = HVXLIB_check_data_integrity() == 1;
  // Each test keeps its once-per-second rule: one run in this second by an
  // entry point passes here without running again.
  ok = ok && GOSTE_simple_subst_check(nullptr) == 1 && GOSTE_gamma_check(nullptr) == 1 &&
       GOSTE_gamma_fb_check(nullptr) == 1 && GOSTE_mac_check(nullptr) == 1 && GOSTH_check(nullptr) == 1 &&
       GOSTS_verify_check() == 1 && ECGOST_check(nullptr) == 1 && ECGOST_DH_check(nullptr) == 1;
  if (!ok) {
    VORNA_ERR(ERR_LIB_GOSTS, GOSTS_F_EC_CHECK, ERR_R_SELF_TEST);
    return 0;
  }
  return 1;
}

int HVXLIB_test_all() { return GOSTE_test() == 1 && GOSTH_test() == 1 && ECGOST_test() == 1 ? 1 : 0; }

}  // namespace vorna
