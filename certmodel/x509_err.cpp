// Error texts of library 11 (X509). Functions 132 to 136 have none: their
// entries print with the library text and the number.
#include "certmodel/x509_name.hpp"
#include "core/err_str.hpp"

namespace vorna {

namespace {

// Maps function numbers to the names shown in error messages. The rows carry no library number,
// since ERR_LIB_X509 is passed beside the table. Numbers 105 to 107 have no row, and new rows must
// go before the closing {0, nullptr}.
ERR_STRING_DATA X509_str_functs[] = {
    {ERR_FUNC(100), "ADD_CERT_DIR"},
    {ERR_FUNC(101), "BY_FILE_CTRL"},
    {ERR_FUNC(102), "DIR_CTRL"},
    {ERR_FUNC(103), "GET_CERT_BY_SUBJECT"},
    {ERR_FUNC(104), "X509v3_add_ext"},
    {ERR_FUNC(108), "X509_EXTENSION_create_by_NID"},
    {ERR_FUNC(109), "X509_EXTENSION_create_by_OBJ"},
    {ERR_FUNC(110), "X509_get_pubkey_parameters"},
    {ERR_FUNC(111), "X509_load_cert_file"},
    {ERR_FUNC(112), "X509_load_crl_file"},
    {ERR_FUNC(113), "X509_NAME_add_entry"},
    {ERR_FUNC(114), "X509_NAME_ENTRY_create_by_NID"},
    {ERR_FUNC(115), "X509_NAME_ENTRY_set_object"},
    {ERR_FUNC(116), "X509_NAME_oneline"},
    {ERR_FUNC(117), "X509_NAME_print"},
    {ERR_FUNC(118), "X509_print_fp"},
    {ERR_FUNC(119), "X509_PUBKEY_get"},
    {ERR_FUNC(120), "X509_PUBKEY_set"},
    {ERR_FUNC(121), "X509_REQ_print"},
    {ERR_FUNC(122), "X509_REQ_print_fp"},
    {ERR_FUNC(123), "X509_REQ_to_X509"},
    {ERR_FUNC(124), "X509_STORE_add_cert"},
    {ERR_FUNC(125), "X509_STORE_add_crl"},
    {ERR_FUNC(126), "X509_to_X509_REQ"},
    {ERR_FUNC(127), "X509_verify_cert"},
    {ERR_FUNC(128), "X509_check_private_key"},
    {0, nullptr},
};

// Maps reason numbers to message texts in the same layout, with the same closing row. Number 110
// has no row. A text must stay with its number, because raised errors carry only the number.
ERR_STRING_DATA X509_str_reasons[] = {
    {ERR_REASON(100), "bad x509 filetype"},
    {ERR_REASON(101), "cert already in hash table"},
    {ERR_REASON(102), "err asn1 lib"},
    {ERR_REASON(103), "loading cert dir"},
    {ERR_REASON(104), "loading defaults"},
    {ERR_REASON(105), "no cert set for us to verify"},
    {ERR_REASON(106), "should retry"},
    {ERR_REASON(107), "unable to find parameters in chain"},
    {ERR_REASON(108), "unable to get certs public key"},
    {ERR_REASON(109), "unknown nid"},
    {ERR_REASON(111), "unsupported algorithm"},
    {ERR_REASON(112), "wrong lookup type"},
    {ERR_REASON(113), "invalid directory"},
    {ERR_REASON(114), "cant check dh key"},
    {ERR_REASON(115), "key type mismatch"},
    {ERR_REASON(116), "key values mismatch"},
    {ERR_REASON(117), "unknown key type"},
    {0, nullptr},
};

}  // namespace

// Registers both tables under the X509 library number. Until this has run, these names and texts
// have not been handed to the error code, so callers should load them before printing errors.
void ERR_load_X509_strings() { ERR_load_lib_strings(ERR_LIB_X509, X509_str_functs, X509_str_reasons); }

}  // namespace vorna
