// Token utilities: preparing a token (label and both PINs), printing its
// objects, giving keys and certificates their standard labels, and asking
// whether a PSE is on a token.
#pragma once

#include "keystore/pkcs11/pkcs11_obj.hpp"

namespace vorna {

// Initialises the token of the path with the label (cut or blank-padded to
// 32) and sets the security officer's and the user's PIN, both asked from
// the process-wide PIN callback (rwflag 1 for the officer's, 0 for the
// user's). 1 or 0.
int pkcs11_prepare_token(const char* path, const char* label);
// Prints the token's objects by section to standard output; verbose adds
// data objects, public keys, all certificates, labels and values (values of
// certificates and public keys only; other objects show their length).
int pkcs11_print_token_objects(const char* path, int verbose);
int pkcs11_print_token_object(PKCS11_OBJECT* o, int verbose);
// "Private Key", "Public Key", "Certificate" as CKA_LABEL of every such
// object of the token; the one-object form takes the object's class.
int pkcs11_change_objects_label(const char* path);
int pkcs11_change_object_label(PKCS11_OBJECT* o, CK_OBJECT_CLASS cls);
// 1 when "mk.db3" and "kek.opq" are on the token (logs in).
int pkcs11_pse_exists(const char* path);

}  // namespace vorna
