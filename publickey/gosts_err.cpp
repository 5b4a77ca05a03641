// Error texts of library 78, "GOSTS routines", and library 65, "R3410 routines".
#include "core/err_str.hpp"
#include "publickey/gosts.hpp"

namespace vorna {
namespace {

// Keeps the readable texts for the error codes of two libraries, 78 and 65, in four static tables.
// Each library has one table of function names and one of reasons, and its loader hands both to
// ERR_load_lib_strings. No length is passed with a table, so the row {0, nullptr} has to stay
// last.
ERR_STRING_DATA GOSTS_str_functs[] = {
    {ERR_FUNC(GOSTS_F_DH_NEW), "DH_new"},
    {ERR_FUNC(GOSTS_F_GOSTS_NEW), "GOSTS_new"},
    {ERR_FUNC(GOSTS_F_GOSTS_SIGN), "GOSTS_sign"},
    {ERR_FUNC(GOSTS_F_GOSTS_SIGN_SETUP), "GOSTS_sign_setup"},
    {ERR_FUNC(GOSTS_F_GOSTS_VERIFY), "GOSTS_verify"},
    {ERR_FUNC(GOSTS_F_GOSTS_KEY_PAIR_GENERATION), "GOSTS_key_pair_generation"},
    {ERR_FUNC(GOSTS_F_D2I_CP_R3410_SIG), "d2i_CP_R3410_SIG"},
    {0, nullptr},
};

// A range failure in GOSTS_verify queues two entries: one of the reasons 101 to 104 listed here,
// then GOSTS_R_BN_LIB, which has no row in this table.
ERR_STRING_DATA GOSTS_str_reasons[] = {
    {ERR_REASON(GOSTS_R_INVALID_P_Q_LENGTH), "invalid length of 'p' and/or 'q'"},
    {ERR_REASON(GOSTS_R_S_IS_ZERO), "'s' is zero"},
    {ERR_REASON(GOSTS_R_R_IS_ZERO), "'r' is zero"},
    {ERR_REASON(GOSTS_R_S_TOO_LARGE), "'s' is greater or equal to 'q'"},
    {ERR_REASON(GOSTS_R_R_TOO_LARGE), "'r' is greater or equal to 'q'"},
    {ERR_REASON(GOSTS_R_INVALID_PRIVATE_KEY), "invalid private key"},
    {ERR_REASON(GOSTS_R_INVALID_K), "invalid k"},
    {ERR_REASON(GOSTS_R_INVALID_P_LENGTH), "invalid length of p"},
    {ERR_REASON(GOSTS_R_INVALID_DOMAIN_PARAMETERS), "invalid domain parameters"},
    {0, nullptr},
};

// The codes have gaps at 108 and 111 to 115, so a row's position is not its code: R3410_F_PRINT is
// 109 but sits at index 8.
ERR_STRING_DATA R3410_str_functs[] = {
    {ERR_FUNC(R3410_F_GENERATE_PARAMETERS), "R3410_generate_parameters"},
    {ERR_FUNC(R3410_F_PROC_A), "R3410_proc_A"},
    {ERR_FUNC(R3410_F_PROC_B), "R3410_proc_B"},
    {ERR_FUNC(R3410_F_GENERATE_A), "R3410_generate_a"},
    {ERR_FUNC(R3410_F_PARAMS_PRINT), "R3410params_print"},
    {ERR_FUNC(R3410_F_PARAMS_PRINT_FP), "R3410params_print_fp"},
    {ERR_FUNC(R3410_F_IS_PRIME), "R3410_is_prime"},
    {ERR_FUNC(R3410_F_POWER_TEST), "R3410_power_test"},
    {ERR_FUNC(R3410_F_PRINT), "R3410_print"},
    {ERR_FUNC(R3410_F_PRINT_FP), "R3410_print_fp"},
    {ERR_FUNC(R3410_F_SIG_NEW), "R3410_SIG_new"},
    {ERR_FUNC(R3410_F_I2D_SIG), "i2d_R3410_SIG"},
    {ERR_FUNC(R3410_F_D2I_SIG), "d2i_R3410_SIG"},
    {ERR_FUNC(R3410_F_DECRYPT_OPAQUE), "R3410_decrypt_opaque"},
    {ERR_FUNC(R3410_F_ENCRYPT_OPAQUE), "R3410_encrypt_opaque"},
    {ERR_FUNC(R3410_F_GENERATE_PUBKEY), "R3410_generate_pubkey"},
    {0, nullptr},
};

// Codes 101 to 104 are written as numbers because the enum of library 65 names only 100 and 105 of
// this range. The texts repeat the first six of library 78, so a change of wording belongs in both
// tables.
ERR_STRING_DATA R3410_str_reasons[] = {
    {ERR_REASON(100), "invalid length of 'p' and/or 'q'"},
    {ERR_REASON(101), "'s' is zero"},
    {ERR_REASON(102), "'r' is zero"},
    {ERR_REASON(103), "'s' is greater or equal to 'q'"},
    {ERR_REASON(104), "'r' is greater or equal to 'q'"},
    {ERR_REASON(R3410_R_INVALID_PRIVATE_KEY), "invalid private key"},
    {0, nullptr},
};

}  // namespace

// The rows are built from function and reason codes alone; the library number given here tells
// equal codes apart. Function 105, for example, is DH_new in library 78 and R3410params_print_fp
// in library 65.
void ERR_load_GOSTS_strings() { ERR_load_lib_strings(ERR_LIB_GOSTS, GOSTS_str_functs, GOSTS_str_reasons); }
void ERR_load_R3410_strings() { ERR_load_lib_strings(ERR_LIB_R3410, R3410_str_functs, R3410_str_reasons); }

}  // namespace vorna
