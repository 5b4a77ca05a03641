// Error texts of library 6 (EVP).
#include "core/err_str.hpp"
#include "publickey/evp.hpp"

namespace vorna {
namespace {

// Maps the function codes of this library to the text shown in error messages. The row of 0 and
// nullptr ends the table, so new rows go above it; a code without a row has no text here. The text
// need not repeat the constant's name, as the row for EVP_F_EVP_PKEY_READ_DER shows.
ERR_STRING_DATA EVP_str_functs[] = {
    {ERR_FUNC(EVP_F_EVP_DECRYPTFINAL), "EVP_DecryptFinal"},
    {ERR_FUNC(EVP_F_EVP_MD_CTX_COPY), "EVP_MD_CTX_copy"},
    {ERR_FUNC(EVP_F_EVP_PBE_ALG_ADD), "EVP_PBE_alg_add"},
    {ERR_FUNC(EVP_F_EVP_PBE_CIPHERINIT), "EVP_PBE_CipherInit"},
    {ERR_FUNC(EVP_F_EVP_PKCS82PKEY), "EVP_PKCS82PKEY"},
    {ERR_FUNC(EVP_F_PKCS8_SET_BROKEN), "PKCS8_set_broken"},
    {ERR_FUNC(EVP_F_EVP_PKEY2PKCS8), "EVP_PKEY2PKCS8"},
    {ERR_FUNC(EVP_F_EVP_PKEY_COPY_PARAMETERS), "EVP_PKEY_copy_parameters"},
    {ERR_FUNC(EVP_F_EVP_PKEY_DECRYPT), "EVP_PKEY_decrypt"},
    {ERR_FUNC(EVP_F_EVP_PKEY_ENCRYPT), "EVP_PKEY_encrypt"},
    {ERR_FUNC(EVP_F_EVP_PKEY_NEW), "EVP_PKEY_new"},
    {ERR_FUNC(EVP_F_EVP_SIGNFINAL), "EVP_SignFinal"},
    {ERR_FUNC(EVP_F_EVP_VERIFYFINAL), "EVP_VerifyFinal"},
    {ERR_FUNC(EVP_F_PKCS5_PBE_KEYIVGEN), "PKCS5_PBE_keyivgen"},
    {ERR_FUNC(EVP_F_PKCS5_V2_PBE_KEYIVGEN), "PKCS5_v2_PBE_keyivgen"},
    {ERR_FUNC(EVP_F_EVP_PKEY_ENCRYPT_OPAQUE), "EVP_PKEY_encrypt_opaque"},
    {ERR_FUNC(EVP_F_EVP_PKEY_DECRYPT_OPAQUE), "EVP_PKEY_decrypt_opaque"},
    {ERR_FUNC(EVP_F_EVP_PKEY_GENERATE_PUBKEY), "EVP_PKEY_generate_pubkey"},
    {ERR_FUNC(EVP_F_EVP_PKEY_READ_DER), "EVP_PKEY_read_buffer_der"},
    {ERR_FUNC(EVP_F_EVP_PKEY_READ_BUFFER), "EVP_PKEY_read_buffer"},
    {ERR_FUNC(EVP_F_EVP_PKEY_GET_KEYID), "EVP_PKEY_get_keyid"},
    {ERR_FUNC(EVP_F_EVP_PKEY_IS_PUBKEY_VALID), "EVP_PKEY_is_pubkey_valid"},
    {0, nullptr},
};

// Texts for the reasons that belong to this library, ended by the same zero row. Shared reasons
// raised under ERR_LIB_EVP, such as ERR_R_INTERNAL_ERROR from the DSA slots, have no row here. The
// rows are not sorted throughout: "no ECGOST parameters" and "no password callback" follow "wrong
// public key type", so a search must not count on order.
ERR_STRING_DATA EVP_str_reasons[] = {
    {ERR_REASON(EVP_R_BAD_DECRYPT), "bad decrypt"},
    {ERR_REASON(EVP_R_BAD_PUBLIC_KEY), "bad public key"},
    {ERR_REASON(EVP_R_CIPHER_PARAMETER_ERROR), "cipher parameter error"},
    {ERR_REASON(EVP_R_DECODE_ERROR), "decode error"},
    {ERR_REASON(EVP_R_DIFFERENT_KEY_TYPES), "different key types"},
    {ERR_REASON(EVP_R_ENCODE_ERROR), "encode error"},
    {ERR_REASON(EVP_R_INPUT_NOT_INITIALIZED), "input not initialized"},
    {ERR_REASON(EVP_R_KEYGEN_FAILURE), "keygen failure"},
    {ERR_REASON(EVP_R_MISSING_PARAMETERS), "missing parmaters"},
    {ERR_REASON(EVP_R_NO_DSA_PARAMETERS), "no dsa parameters"},
    {ERR_REASON(EVP_R_NO_R3410_PARAMETERS), "no r3410 parameters"},
    {ERR_REASON(EVP_R_NO_SIGN_FUNCTION_CONFIGURED), "no sign function configured"},
    {ERR_REASON(EVP_R_NO_VERIFY_FUNCTION_CONFIGURED), "no verify function configured"},
    {ERR_REASON(EVP_R_PKCS8_UNKNOWN_BROKEN_TYPE), "pkcs8 unknown broken type"},
    {ERR_REASON(EVP_R_PUBLIC_KEY_NOT_RSA), "public key not rsa"},
    {ERR_REASON(EVP_R_UNKNOWN_PBE_ALGORITHM), "unknown pbe algorithm"},
    {ERR_REASON(EVP_R_UNSUPPORTED_CIPHER), "unsupported cipher"},
    {ERR_REASON(EVP_R_UNSUPPORTED_KEYLENGTH), "unsupported keylength"},
    {ERR_REASON(EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION), "unsupported key derivation function"},
    {ERR_REASON(EVP_R_UNSUPPORTED_PRF), "unsupported prf"},
    {ERR_REASON(EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM), "unsupported private key algorithm"},
    {ERR_REASON(EVP_R_UNSUPPORTED_SALT_TYPE), "unsupported salt type"},
    {ERR_REASON(EVP_R_WRONG_FINAL_BLOCK_LENGTH), "wrong final block length"},
    {ERR_REASON(EVP_R_WRONG_PUBLIC_KEY_TYPE), "wrong public key type"},
    {ERR_REASON(EVP_R_NO_ECGOST_PARAMETERS), "no ECGOST parameters"},
    {ERR_REASON(EVP_R_NO_PASSWORD_CALLBACK), "no password callback"},
    {0, nullptr},
};

}  // namespace

// Hands both tables over under the one library number, which the reason rows don't name
// themselves. The arrays have static storage and can be referred to for the whole run. They are
// not const, so the loader is able to write to them. The code that raises errors passes numbers,
// so these texts matter when an error is printed, not when it is raised.
void ERR_load_EVP_strings() { ERR_load_lib_strings(ERR_LIB_EVP, EVP_str_functs, EVP_str_reasons); }

}  // namespace vorna
