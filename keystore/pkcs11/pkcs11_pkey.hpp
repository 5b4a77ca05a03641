// The token method of the private-key context, "PKEY_CTX pkcs11 method":
// generation creates the pair on the token of the attached PSE's path,
// reading finds the pair whose CKA_ID is the object name of the key path, and
// writing names a token key or imports a software key under that name.
//
// Context flags: bit 0 logs in again even when logged in; bit 1 reads the
// public key only, without a PIN and without token object. The context's
// user data goes to the PIN callback through the token object.
//
// The two checks compare a token key's VKO and unwrap with software
// (keystore/pkcs11/pkcs11_check.hpp), taking the keys of two contexts.
#pragma once

#include "keystore/pkey_ctx.hpp"

namespace vorna {

int pkcs11_generate_key_pair(PKEY_CTX* ctx, int type, int param);
int pkcs11_private_key_read(PKEY_CTX* ctx);
// format, form and method are not used.
int pkcs11_private_key_write(PKEY_CTX* ctx, int format, int form, const PKEY_CTX_METHOD* method);

// 1 when the token key of the first context and the software key of the
// second agree (VKO), or the token unwraps what software wrapped for it.
int pkcs11_kek_test(PKEY_CTX* token, PKEY_CTX* soft);
int pkcs11_wrap_key_test(PKEY_CTX* token, PKEY_CTX* soft);

}  // namespace vorna
