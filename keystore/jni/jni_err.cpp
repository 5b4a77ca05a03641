// Error texts of library 85, the natives. The library has no name text.
#include "core/err_str.hpp"
#include "core/startup.hpp"
#include "keystore/jni/jni_frame.hpp"

namespace vorna {

namespace {

// Names for the function part of an error code. The rows carry no library number; that is passed
// when the table is loaded. The row with 0 and null ends the table, so new rows belong before it.
ERR_STRING_DATA VORNA_str_functs[] = {
    {ERR_FUNC(VORNA_F_NATIVE_GENERATE_KEY_PAIR), "nativeGenerateKeyPair"},
    {ERR_FUNC(VORNA_F_NATIVE_SIGN), "nativeSign"},
    {ERR_FUNC(VORNA_F_NATIVE_GET_PUBLIC_KEY), "nativeGetPublicKey"},
    {ERR_FUNC(VORNA_F_TOKEN_PASSWD_CALLBACK), "token_passwd_callback"},
    {ERR_FUNC(VORNA_F_NATIVE_DERIVE), "nativeDerive"},
    {ERR_FUNC(VORNA_F_TOKEN_FILE_READ), "tokenFileRead"},
    {ERR_FUNC(VORNA_F_TOKEN_FILE_WRITE), "tokenFileWrite"},
    {ERR_FUNC(VORNA_F_TOKEN_FILE_LENGTH), "tokenFileLength"},
    {ERR_FUNC(VORNA_F_TOKEN_FILE_DELETE), "tokenFileDerete"},
    {ERR_FUNC(VORNA_F_TOKEN_FILE_EXISTS), "tokenFileExists"},
    {ERR_FUNC(VORNA_F_TOKEN_IS_FILE), "tokenIsFile"},
    {ERR_FUNC(VORNA_F_TOKEN_IS_DIRECTORY), "tokenIsDirectory"},
    {ERR_FUNC(VORNA_F_TOKEN_IS_INSERTED), "tokenIsInserted"},
    {ERR_FUNC(VORNA_F_TOKEN_MKDIR), "tokenMkDir"},
    {ERR_FUNC(VORNA_F_TOKEN_FILE_LIST), "tokenFileList"},
    {ERR_FUNC(VORNA_F_TOKEN_LOGOUT), "tokenLogout"},
    {ERR_FUNC(VORNA_F_NATIVE_PRIVATE_KEY_ALIASES), "nativePrivateKeyAliases"},
    {ERR_FUNC(VORNA_F_NATIVE_CERTIFICATE_ALIASES), "nativeCertificateAliases"},
    {ERR_FUNC(VORNA_F_NATIVE_GET_CERTIFICATE), "nativeGetCertificate"},
    {ERR_FUNC(VORNA_F_NATIVE_ADD_CERTIFICATE), "nativeAddCertificate"},
    {ERR_FUNC(VORNA_F_NATIVE_DESTROY_ENTRY), "nativeDestroyEntry"},
    {ERR_FUNC(VORNA_F_NATIVE_READ_PSE), "nativeReadPSE"},
    {ERR_FUNC(VORNA_F_NATIVE_WRITE_PSE), "nativeWritePSE"},
    {ERR_FUNC(VORNA_F_NATIVE_ERASE_PSE), "nativeErasePSE"},
    {ERR_FUNC(VORNA_F_NATIVE_RENAME_PRIVATE_KEY), "nativeRenamePrivateKey"},
    {0, nullptr},
};

// Reasons fill another field of the packed code than functions do, so a reason and a function may
// share a number without clashing. General reasons such as ERR_R_INTERNAL_ERROR, which the natives
// queue often, have no row here because they are not specific to this library.
ERR_STRING_DATA VORNA_str_reasons[] = {
    {ERR_REASON(VORNA_R_UNKNOWN_PARAMETERS), "unknown parameters"},
    {ERR_REASON(VORNA_R_UNKNOWN_ALGORITHM), "unknown or usupportedalgorithm"},
    {ERR_REASON(VORNA_R_UNSUPPORTED_MECHANISM), "unsupported mechamism"},
    {ERR_REASON(VORNA_R_PSE_NOT_FOUND), "PSE not found or corrupted"},
    {0, nullptr},
};

}  // namespace

// Until this has run, printed errors of the library show bare numbers in place of these names. The
// same goes later for a code that has no row, so a new function or reason constant needs a row
// too.
void ERR_load_VORNA_strings() { ERR_load_lib_strings(ERR_LIB_VORNA, VORNA_str_functs, VORNA_str_reasons); }

}  // namespace vorna
