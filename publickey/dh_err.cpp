// Error texts of library 5, "Diffie-Hellman routines".
#include "core/err_str.hpp"
#include "publickey/dh.hpp"

namespace vorna {
namespace {

// The zero entry ends the table, as the load call passes no count. A new function code needs a row
// here to have a text.
ERR_STRING_DATA DH_str_functs[] = {
    {ERR_FUNC(DH_F_DHPARAMS_PRINT), "DHparams_print"},
    {ERR_FUNC(DH_F_DHPARAMS_PRINT_FP), "DHparams_print_fp"},
    {ERR_FUNC(DH_F_DH_COMPUTE_KEY), "DH_compute_key"},
    {ERR_FUNC(DH_F_DH_GENERATE_KEY), "DH_generate_key"},
    {ERR_FUNC(DH_F_DH_GENERATE_PARAMETERS), "DH_generate_parameters"},
    {ERR_FUNC(DH_F_DH_NEW), "DH_new"},
    {ERR_FUNC(DH_F_EG_GENERATE_KEY), "EG_generate_key"},
    {ERR_FUNC(DH_F_EG_COMPUTE_KEY), "EG_compute_key"},
    {0, nullptr},
};

// DH_R_BN_LIB and DH_R_DH_LIB have no rows because they are shared reasons, not ones of library 5.
ERR_STRING_DATA DH_str_reasons[] = {
    {ERR_REASON(DH_R_NO_PRIVATE_VALUE), "no private value"},
    {ERR_REASON(DH_R_INVALID_PUBKEY), "invalid public key"},
    {0, nullptr},
};

}  // namespace

void ERR_load_DH_strings() { ERR_load_lib_strings(ERR_LIB_DH, DH_str_functs, DH_str_reasons); }

}  // namespace vorna
