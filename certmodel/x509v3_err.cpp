// Error texts of library 34 (X509V3).
#include "certmodel/x509v3_ext.hpp"
#include "core/err_str.hpp"

namespace vorna {

namespace {

// Function and reason codes are numbered separately, so one number may stand in both tables: 132
// is "X509V3_EXT_add_alias" here and "no public key" among the reasons. An entry must therefore
// use the macro of its own table. The zero record ends the table, as no count is passed to the
// loader; new entries go before it.
ERR_STRING_DATA X509V3_str_functs[] = {
    {ERR_FUNC(100), "v2i_subject_alt"},
    {ERR_FUNC(101), "v2i_issuer_alt"},
    {ERR_FUNC(107), "notice_section"},
    {ERR_FUNC(108), "nref_nos"},
    {ERR_FUNC(109), "policy_section"},
    {ERR_FUNC(110), "r2i_certpol"},
    {ERR_FUNC(111), "NETSCAPE_IA5STRING_new"},
    {ERR_FUNC(113), "s2i_ASN1_OCTET_STRING"},
    {ERR_FUNC(114), "s2i_skey_id"},
    {ERR_FUNC(122), "v2i_ASN1_BIT_STRING"},
    {ERR_FUNC(123), "v2i_AUTHORITY_KEYID"},
    {ERR_FUNC(124), "v2i_BASIC_CONSTRAINTS"},
    {ERR_FUNC(125), "v2i_crld"},
    {ERR_FUNC(126), "v2i_ext_ku"},
    {ERR_FUNC(127), "v2i_GENERAL_NAME"},
    {ERR_FUNC(128), "v2i_GENERAL_NAMES"},
    {ERR_FUNC(131), "X509V3_EXT_add"},
    {ERR_FUNC(132), "X509V3_EXT_add_alias"},
    {0, nullptr},
};

// An alias request for an unregistered NID raises function 132 with reason 109, which these tables
// turn into "X509V3_EXT_add_alias" and "extension not found". Gaps in the numbers are harmless to
// the layout, since each entry carries its own code.
ERR_STRING_DATA X509V3_str_reasons[] = {
    {ERR_REASON(100), "bad ip address"},
    {ERR_REASON(101), "bad object"},
    {ERR_REASON(107), "expected a section name"},
    {ERR_REASON(109), "extension not found"},
    {ERR_REASON(111), "extension value error"},
    {ERR_REASON(115), "invalid name"},
    {ERR_REASON(116), "invalid null argument"},
    {ERR_REASON(119), "invalid number"},
    {ERR_REASON(120), "invalid numbers"},
    {ERR_REASON(121), "invalid object identifier"},
    {ERR_REASON(122), "invalid option"},
    {ERR_REASON(123), "invalid policy identifier"},
    {ERR_REASON(124), "invalid section"},
    {ERR_REASON(125), "issuer decode error"},
    {ERR_REASON(126), "missing value"},
    {ERR_REASON(127), "need organization and numbers"},
    {ERR_REASON(129), "no issuer certificate"},
    {ERR_REASON(130), "no issuer details"},
    {ERR_REASON(131), "no policy identifier"},
    {ERR_REASON(132), "no public key"},
    {ERR_REASON(133), "no subject details"},
    {ERR_REASON(135), "unable to get issuer details"},
    {ERR_REASON(136), "unable to get issuer keyid"},
    {ERR_REASON(137), "unknown bit string argument"},
    {ERR_REASON(140), "unknown option"},
    {ERR_REASON(141), "unsupported option"},
    {0, nullptr},
};

}  // namespace

// The library number is given once here rather than in each entry. Both tables have static
// storage, so they stay valid after this call.
void ERR_load_X509V3_strings() { ERR_load_lib_strings(ERR_LIB_X509V3, X509V3_str_functs, X509V3_str_reasons); }

}  // namespace vorna
