// Error texts of library 74, "PSE routines". The library's own reason 74,
// "PSE lib", is one of the shared reasons the core loads.
#include "keystore/pse_err.hpp"

#include "core/err_str.hpp"

namespace vorna {
namespace {

// Pairs each function code with the name printed for it. Codes not declared in
// keystore/pse_err.hpp, such as PSE_F_PSE_NEW, come through the headers it includes. A name need
// not be the function that failed: PSE_wrap and PSE_unwrap record the codes of PSE_write_opaque
// and PSE_read_opaque, so their errors print under those names. A new code needs a row here to get
// a text.
ERR_STRING_DATA PSE_str_functs[] = {
    {ERR_FUNC(PSE_F_PSE_ENTRY_NEW), "PSE_ENTRY_new"},
    {ERR_FUNC(PSE_F_PSE_ENTRY_SET), "PSE_ENTRY_set"},
    {ERR_FUNC(PSE_F_PSE_NEW), "PSE_new"},
    {ERR_FUNC(PSE_F_PSE_INIT), "PSE_init"},
    {ERR_FUNC(PSE_F_PSE_DECRYPT32), "PSE_decrypt32"},
    {ERR_FUNC(PSE_F_PSE_ENCRYPT32), "PSE_encrypt32"},
    {ERR_FUNC(PSE_F_PSE_INVERT32), "PSE_invert32"},
    {ERR_FUNC(PSE_F_PSE_KEY32_GENERATE), "PSE_key32_generate"},
    {ERR_FUNC(PSE_F_PSE_READ_OPAQUE), "PSE_read_opaque"},
    {ERR_FUNC(PSE_F_PSE_WRITE_OPAQUE), "PSE_write_opaque"},
    {ERR_FUNC(PSE_F_PSE_GENERATE_MKEY), "PSE_generate_mkey"},
    {ERR_FUNC(PSE_F_PSE_LOAD_MKEY), "PSE_load_mkey"},
    {ERR_FUNC(PSE_F_PSE_GENERATE_KEK), "PSE_generate_kek"},
    {ERR_FUNC(PSE_F_PSE_LOAD_KEK), "PSE_load_kek"},
    {ERR_FUNC(PSE_F_PSE_RAND_INIT), "PSE_rand_init"},
    {ERR_FUNC(PSE_F_PSE_RAND_SAVE_STATE), "PSE_rand_save_state"},
    {ERR_FUNC(PSE_F_PSE_RAND_DEVICE), "PSE_rand_device"},
    {ERR_FUNC(PSE_F_PSE_READ_SBOX), "PSE_read_sbox"},
    {ERR_FUNC(PSE_F_PSE_SAVE_MKEY), "PSE_save_mkey"},
    {ERR_FUNC(PSE_F_PSE_FINGER_PRINT), "PSE_finger_print"},
    {ERR_FUNC(PSE_F_PSE_CHECK_NUM_INFO), "PSE_check_num_info"},
    {ERR_FUNC(PSE_F_PSE_GENERATE_SEC_SGN), "PSE_generate_sec_sgn"},
    {ERR_FUNC(PSE_F_PSE30_NEW), "PSE30_new"},
    {ERR_FUNC(PSE_F_PSE30_RAND_INIT), "PSE30_rand_init"},
    {ERR_FUNC(PSE_F_PSE30_GENERATE), "PSE30_generate"},
    {ERR_FUNC(PSE_F_PSE30_READ), "PSE30_read"},
    {ERR_FUNC(PSE_F_PSE30_GENERATE_SEC_SGN), "PSE30_generate_sec_sgn"},
    {ERR_FUNC(PSE_F_HVXLIB_INIT), "HVXLIB_init"},
    {ERR_FUNC(PSE_F_PSE_READ_SEC_SGN_OLD), "PSE_read_sec_sgn_old"},
    {0, nullptr},
};

// Reasons specific to this library. PSE_R_PSE_LIB has no row because its text is among the shared
// ones. The zero row marks the end and must stay last, here and in the table above, since the
// loader is given no row count.
ERR_STRING_DATA PSE_str_reasons[] = {
    {ERR_REASON(PSE_R_INVALID_MAC), "invalid MAC"},
    {ERR_REASON(PSE_R_READ_FILE_ERROR), "read file error"},
    {ERR_REASON(PSE_R_WRITE_FILE_ERROR), "write file error"},
    {ERR_REASON(PSE_R_INVALID_OBJECT_FORMAT), "invalid object format"},
    {ERR_REASON(PSE_R_SERIES_MISMATCH), "series mismatch"},
    {ERR_REASON(PSE_R_SIGNATURE_FAILURE), "signature failure"},
    {ERR_REASON(PSE_R_PEER_PUBLIC_KEY_NOT_FOUND), "peer public key not found"},
    {0, nullptr},
};

}  // namespace

// Both tables are registered under ERR_LIB_PSE, which the rows themselves do not name.
void ERR_load_PSE_strings() { ERR_load_lib_strings(ERR_LIB_PSE, PSE_str_functs, PSE_str_reasons); }

}  // namespace vorna
