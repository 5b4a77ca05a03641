// Error texts of library 72, "GOSTE routines".
#include "core/err_str.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {
namespace {

// Pairs the function and reason codes of the cipher and hash code with readable names, and hands
// both tables to the error module under ERR_LIB_GOSTE. The texts are registered only when
// ERR_load_GOSTE_strings is called.
ERR_STRING_DATA GOSTE_str_functs[] = {
    {ERR_FUNC(GOSTE_F_GOSTE_NEW), "GOSTE_new"},
    {ERR_FUNC(GOSTE_F_GOSTH_NEW), "GOSTH_new"},
    {ERR_FUNC(GOSTE_F_SS_CHECK), "GOSTE_ss_check"},
    {ERR_FUNC(GOSTE_F_GAMMA_CHECK), "GOSTE_gamma_check"},
    {ERR_FUNC(GOSTE_F_GAMMA_FB_CHECK), "GOSTE_gamma_fb_check"},
    {ERR_FUNC(GOSTE_F_MAC_CHECK), "GOSTE_mac_check"},
    {ERR_FUNC(GOSTE_F_GOSTH_CHECK), "GOSTH_check"},
    {ERR_FUNC(GOSTE_F_SS_UPDATE), "GOSTE_ss_update"},
    {ERR_FUNC(GOSTE_F_GAMMA_UPDATE), "GOSTE_gamma_update"},
    {ERR_FUNC(GOSTE_F_GAMMA_FBE_UPDATE), "GOSTE_gamma_fbe_update"},
    {ERR_FUNC(GOSTE_F_GAMMA_FBD_UPDATE), "GOSTE_gamma_fbd_update"},
    {ERR_FUNC(GOSTE_F_MAC_FINAL), "GOSTE_mac_final"},
    {ERR_FUNC(GOSTE_F_GOSTH_FINAL), "GOSTH_final"},
    {ERR_FUNC(GOSTE_F_MAC_UPDATE), "GOSTE_mac_update"},
    {0, nullptr},
};

ERR_STRING_DATA GOSTE_str_reasons[] = {
    {ERR_REASON(GOSTE_R_MAC_TOO_SHORT), "MAC is too short"},
    {0, nullptr},
};

}  // namespace

// The arrays are passed without a length, so the row of 0 and nullptr has to stay last in each;
// new rows go above it.
void ERR_load_GOSTE_strings() { ERR_load_lib_strings(ERR_LIB_GOSTE, GOSTE_str_functs, GOSTE_str_reasons); }

}  // namespace vorna
