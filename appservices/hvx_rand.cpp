// The process-wide random generator seen through the handle interface.
#include "appservices/hvx.hpp"
#include "core/rand.hpp"
#include "keystore/pse_ctx.hpp"
#include "keystore/pse_rand31.hpp"

namespace vorna {
namespace {

constexpr char kModule[] = "hvx_rand";

// Whether a generator runs, without the last error the probe sets.
bool rand_running() {
  int64_t saved = ERR_get_last_error();
  bool r = PSE_rand_inited() != 0;
  ERR_set_last_error(saved);
  return r;
}

}  // namespace

int HVX_RandomInit(PSE_CTX* pse) {
  if (rand_running() && PSE_get_rand_type() != 0) return 1;
  // Reading the key store brings its generator up.
  return PSE_CTX_read(pse);
}

int HVX_RandomInited() { return rand_running() ? PSE_get_rand_type() : 0; }

int HVX_RandomGetType() { return PSE_get_rand_type(); }

int HVX_RandomBytes(unsigned char* buf, int num) {
  if (buf == nullptr || num < 0) return 0;
  if (!rand_running() || PSE_get_rand_type() == 0) return 0;
  return RAND_bytes(buf, num) == num ? 1 : 0;
}

int HVX_RandomClose() {
  if (!rand_running()) {
    HVX_ERR(HVX_F_RANDOM_CLOSE, ERR_R_ILLEGAL_STATE);
    ERR_set_last_error(LAST_ERROR_BAD_STATE);
    return 0;
  }
  RAND_cleanup();
  if (rand_running()) {
    HVX_ERR(HVX_F_RANDOM_CLOSE, ERR_R_INTERNAL_ERROR);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return 0;
  }
  return 1;
}

}  // namespace vorna
