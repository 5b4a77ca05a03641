// Error texts of library 9 (PEM).
#include "core/err_str.hpp"

namespace vorna {
namespace {

// The library number is kept out of the table entries and handed to the loader separately.
constexpr int kLibPem = 9;

// Function names by code. ERR_FUNC places the number in the function field of a packed error code.
// The {0, nullptr} entry must stay last, because the loader receives no table length and needs an
// end mark.
ERR_STRING_DATA PEM_str_functs[] = {
    {ERR_FUNC(100), "DEF_CALLBACK"},
    {ERR_FUNC(101), "LOAD_IV"},
    {ERR_FUNC(102), "PEM_ASN1_read"},
    {ERR_FUNC(103), "PEM_ASN1_read_bio"},
    {ERR_FUNC(104), "PEM_ASN1_write"},
    {ERR_FUNC(105), "PEM_ASN1_write_bio"},
    {ERR_FUNC(106), "PEM_do_header"},
    {ERR_FUNC(107), "PEM_get_EVP_CIPHER_INFO"},
    {ERR_FUNC(108), "PEM_read"},
    {ERR_FUNC(109), "PEM_read_bio"},
    {ERR_FUNC(110), "PEM_SealFinal"},
    {ERR_FUNC(111), "PEM_SealInit"},
    {ERR_FUNC(112), "PEM_SignFinal"},
    {ERR_FUNC(113), "PEM_write"},
    {ERR_FUNC(114), "PEM_write_bio"},
    {ERR_FUNC(115), "PEM_X509_INFO_read"},
    {ERR_FUNC(116), "PEM_X509_INFO_read_bio"},
    {ERR_FUNC(117), "PEM_X509_INFO_write_bio"},
    {ERR_FUNC(118), "PEM_F_PEM_WRITE_PKCS8PRIVATEKEY"},
    {ERR_FUNC(119), "PEM_write_bio_PKCS8PrivateKey"},
    {0, nullptr},
};

// Reason texts by code, placed in the reason field by ERR_REASON and closed by the same end mark.
// A new reason needs its own number here, or its errors print without a text.
ERR_STRING_DATA PEM_str_reasons[] = {
    {ERR_REASON(100), "bad base64 decode"},
    {ERR_REASON(101), "bad decrypt"},
    {ERR_REASON(102), "bad end line"},
    {ERR_REASON(103), "bad iv chars"},
    {ERR_REASON(104), "bad password read"},
    {ERR_REASON(105), "not dek info"},
    {ERR_REASON(106), "not encrypted"},
    {ERR_REASON(107), "not proc type"},
    {ERR_REASON(108), "no start line"},
    {ERR_REASON(109), "problems getting password"},
    {ERR_REASON(110), "public key no rsa"},
    {ERR_REASON(111), "read key"},
    {ERR_REASON(112), "short header"},
    {ERR_REASON(113), "unsupported cipher"},
    {ERR_REASON(114), "unsupported encryption"},
    {ERR_REASON(115), "error converting private key"},
    {0, nullptr},
};

}  // namespace

// Registers both tables under library 9; until it is called, PEM errors have no texts from here.
void ERR_load_PEM_strings() { ERR_load_lib_strings(kLibPem, PEM_str_functs, PEM_str_reasons); }

}  // namespace vorna
