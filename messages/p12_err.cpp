// Error texts of library 35 (PKCS12).
#include "core/err_str.hpp"
#include "messages/pkcs12.hpp"

namespace vorna {

namespace {

// Holds the readable names and reasons for PKCS#12 errors and hands them to the error system. One
// table covers functions and the other reasons, and ERR_load_PKCS12_strings registers both under
// ERR_LIB_PKCS12. Until that has run, these texts are not available through this file. Each row
// carries its own number, so gaps such as 101 or 116 need no filler row.
ERR_STRING_DATA PKCS12_str_functs[] = {
    {ERR_FUNC(100), "PKCS12_ADD_FRIENDLYNAME"},
    {ERR_FUNC(102), "PKCS12_add_friendlyname_uni"},
    {ERR_FUNC(103), "PARSE_BAGS"},
    {ERR_FUNC(104), "PKCS12_add_localkeyid"},
    {ERR_FUNC(105), "PKCS12_create"},
    {ERR_FUNC(106), "PKCS12_decrypt_d2i"},
    {ERR_FUNC(107), "PKCS12_gen_mac"},
    {ERR_FUNC(108), "PKCS12_i2d_encrypt"},
    {ERR_FUNC(109), "PKCS12_init"},
    {ERR_FUNC(110), "PKCS12_key_gen_asc"},
    {ERR_FUNC(111), "PKCS12_key_gen_uni"},
    {ERR_FUNC(112), "PKCS12_MAKE_KEYBAG"},
    {ERR_FUNC(113), "PKCS12_MAKE_SHKEYBAG"},
    {ERR_FUNC(114), "PKCS12_pack_p7data"},
    {ERR_FUNC(115), "PKCS12_pack_p7encdata"},
    {ERR_FUNC(117), "PKCS12_pack_safebag"},
    {ERR_FUNC(118), "PKCS12_parse"},
    {ERR_FUNC(119), "PKCS12_pbe_crypt"},
    {ERR_FUNC(120), "PKCS12_PBE_keyivgen"},
    {ERR_FUNC(122), "PKCS12_setup_mac"},
    {ERR_FUNC(123), "PKCS12_set_mac"},
    {ERR_FUNC(124), "PKCS8_add_keyusage"},
    {ERR_FUNC(125), "PKCS8_encrypt"},
    {ERR_FUNC(126), "VERIFY_MAC"},
    {ERR_FUNC(127), "PKCS12_add_friendlyname_asc"},
    {0, nullptr},
};

// Numbers run from 100 to 119 without a gap. The row with 0 and a null text marks the end and must
// stay last.
ERR_STRING_DATA PKCS12_str_reasons[] = {
    {ERR_REASON(100), "cant pack structure"},
    {ERR_REASON(101), "decode error"},
    {ERR_REASON(102), "encode error"},
    {ERR_REASON(103), "encrypt error"},
    {ERR_REASON(104), "invalid null argument"},
    {ERR_REASON(105), "invalid null pkcs12 pointer"},
    {ERR_REASON(106), "iv gen error"},
    {ERR_REASON(107), "key gen error"},
    {ERR_REASON(108), "mac absent"},
    {ERR_REASON(109), "mac generation error"},
    {ERR_REASON(110), "mac setup error"},
    {ERR_REASON(111), "mac string set error"},
    {ERR_REASON(112), "mac verify error"},
    {ERR_REASON(113), "mac verify failure"},
    {ERR_REASON(114), "parse error"},
    {ERR_REASON(115), "pkcs12 algor cipherinit error"},
    {ERR_REASON(116), "pkcs12 cipherfinal error"},
    {ERR_REASON(117), "pkcs12 pbe crypt error"},
    {ERR_REASON(118), "unknown digest algorithm"},
    {ERR_REASON(119), "unsupported pkcs12 mode"},
    {0, nullptr},
};

}  // namespace

// Both tables are passed without a row count, which is why they need their closing rows. They have
// static storage, so pointers to them stay valid after the call.
void ERR_load_PKCS12_strings() { ERR_load_lib_strings(ERR_LIB_PKCS12, PKCS12_str_functs, PKCS12_str_reasons); }

}  // namespace vorna
