// Error texts of library 33 (PKCS7). The reason text of 103 is kept as the
// library has always printed it.
#include "core/err_str.hpp"
#include "messages/p7_asn1.hpp"

namespace vorna {

namespace {

// Each row pairs a function code with the name printed for it. The code stands in the row itself,
// so the position in the table means nothing: 110 is followed directly by 112, and the rows after
// that gap still match their codes. A new row therefore needs its own explicit number and must
// come before the closing row of 0 and nullptr, which marks the end, since no length goes along
// with the table when it is registered.
ERR_STRING_DATA PKCS7_str_functs[] = {
    {ERR_FUNC(100), "PKCS7_add_certificate"},
    {ERR_FUNC(101), "PKCS7_add_crl"},
    {ERR_FUNC(102), "PKCS7_add_recipient_info"},
    {ERR_FUNC(103), "PKCS7_add_signer"},
    {ERR_FUNC(104), "PKCS7_ctrl"},
    {ERR_FUNC(105), "PKCS7_dataInit"},
    {ERR_FUNC(106), "PKCS7_DATASIGN"},
    {ERR_FUNC(107), "PKCS7_dataVerify"},
    {ERR_FUNC(108), "PKCS7_set_cipher"},
    {ERR_FUNC(109), "PKCS7_set_content"},
    {ERR_FUNC(110), "PKCS7_set_type"},
    {ERR_FUNC(112), "PKCS7_dataDecode"},
    {ERR_FUNC(113), "PKCS7_signatureVerify"},
    {ERR_FUNC(114), "PKCS7_CEK_ENCRYPT"},
    {ERR_FUNC(115), "PKCS7_CEK_DECRYPT"},
    {ERR_FUNC(116), "X942_KEK_GENERATE"},
    {ERR_FUNC(117), "PKCS7_RECIP_INFO_SET"},
    {ERR_FUNC(118), "CMS_rc2_wrap"},
    {ERR_FUNC(119), "CMS_rc2_unwrap"},
    {ERR_FUNC(120), "CMS_3des_wrap"},
    {ERR_FUNC(121), "CMS_3des_unwrap"},
    {ERR_FUNC(122), "CMS_gost_wrap"},
    {ERR_FUNC(123), "CMS_gost_unwrap"},
    {ERR_FUNC(124), "CMS_dummy_wrap"},
    {ERR_FUNC(125), "CMS_dummy_unwrap"},
    {ERR_FUNC(126), "CMS_new"},
    {ERR_FUNC(127), "CMS_set_type"},
    {ERR_FUNC(128), "CMS_update"},
    {ERR_FUNC(129), "CMS_final"},
    {ERR_FUNC(130), "CMS_signature_new"},
    {ERR_FUNC(131), "CMS_recipient_new"},
    {ERR_FUNC(132), "CMS_get_type"},
    {ERR_FUNC(133), "CMS_save_content"},
    {ERR_FUNC(134), "CMS_verify"},
    {ERR_FUNC(135), "CMS_decrypt"},
    {ERR_FUNC(136), "CMS_get"},
    {ERR_FUNC(137), "CMS_get_content"},
    {ERR_FUNC(138), "CMS_add_recipient"},
    {ERR_FUNC(139), "CMS_add_cert"},
    {ERR_FUNC(140), "CMS_add_signature"},
    {ERR_FUNC(141), "CMS_set_cipher"},
    {ERR_FUNC(142), "CMS_add_crl"},
    {ERR_FUNC(143), "CMS_decrypt_and_verify"},
    {ERR_FUNC(144), "CMS_encrypted_set_password"},
    {ERR_FUNC(145), "CMS_passwd2key"},
    {ERR_FUNC(146), "CMS_digested_set_md"},
    {ERR_FUNC(147), "CMS_uncompress"},
    {ERR_FUNC(148), "PKCS7_add_signature_comment"},
    {ERR_FUNC(149), "X509_get_digest"},
    {ERR_FUNC(150), "PKCS7_add_signing_cert"},
    {ERR_FUNC(151), "PKCS7_add_time_stamp_token"},
    {ERR_FUNC(152), "PKCS7_get_time_stamp_token"},
    {ERR_FUNC(153), "PKCS7_add_time_stamp_tokens"},
    {ERR_FUNC(154), "PKCS7_add_counter_signatures"},
    {ERR_FUNC(155), "PKCS7_get_counter_signatures"},
    {ERR_FUNC(156), "PKCS7_get_signature_value"},
    {ERR_FUNC(157), "PKCS7_add_content_time_stamp"},
    {ERR_FUNC(158), "PKCS7_get_content_time_stamp"},
    {ERR_FUNC(159), "PKCS7_get_signature_comment"},
    {0, nullptr},
};

// Reasons are numbered apart from the functions, so one number can occur in both tables: 103 is
// PKCS7_add_signer above and a missing-info text here. The numbers run from 100 to 117 without a
// gap and then jump to 124, 128 and 132, so a row cannot be found by subtracting 100 from its
// code. This table too has to end with the row of 0 and nullptr.
ERR_STRING_DATA PKCS7_str_reasons[] = {
    {ERR_REASON(100), "decrypted key is wrong length"},
    {ERR_REASON(101), "digest failure"},
    {ERR_REASON(102), "internal error"},
    {ERR_REASON(103), "missing ceripend info"},
    {ERR_REASON(104), "operation not supported on this type"},
    {ERR_REASON(105), "signature failure"},
    {ERR_REASON(106), "unable to find certificate"},
    {ERR_REASON(107), "unable to find mem bio"},
    {ERR_REASON(108), "unable to find message digest"},
    {ERR_REASON(109), "unknown digest type"},
    {ERR_REASON(110), "unknown operation"},
    {ERR_REASON(111), "unsupported cipher type"},
    {ERR_REASON(112), "unsupported content type"},
    {ERR_REASON(113), "wrong content type"},
    {ERR_REASON(114), "wrong pkcs7 type"},
    {ERR_REASON(115), "no recipient matches certificate"},
    {ERR_REASON(116), "recipient list is empty"},
    {ERR_REASON(117), "private key was not found"},
    {ERR_REASON(124), "cipher not initialized"},
    {ERR_REASON(128), "integrity check value failure"},
    {ERR_REASON(132), "invalid data digest"},
    {0, nullptr},
};

}  // namespace

// The rows name no library; it comes in here as ERR_LIB_PKCS7, together with both tables. The
// tables are local to this translation unit, so this call is the way their texts reach the error
// system, and it has to run before anyone wants names and reasons instead of bare numbers.
void ERR_load_PKCS7_strings() { ERR_load_lib_strings(ERR_LIB_PKCS7, PKCS7_str_functs, PKCS7_str_reasons); }

}  // namespace vorna
