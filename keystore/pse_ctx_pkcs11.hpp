// The token method of the PSE context: the four PSE parts kept as PKCS#11
// data objects ("mk.db3", "masks.db3", "kek.opq", "rand.opq"), with the bytes
// the part files hold on disk, and a read that seeds the random generator
// from the token.
//
// Each call makes its own token object on the context's path (with the
// context's user data for the PIN callback) and frees it before returning.
// A token that offers CKM_GOSTR3410 (a signing token) reads as a PSE even
// without parts: its keys need none.
#pragma once

#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "keystore/pse_ctx.hpp"

namespace vorna {

// Part indices, as the file names of the directory layout.
inline constexpr int PKCS11_PSE_MKEY = 0;
inline constexpr int PKCS11_PSE_MASKS = 1;
inline constexpr int PKCS11_PSE_KEK = 2;
inline constexpr int PKCS11_PSE_RAND = 3;
// A masks part longer than this (a password-protected blob) is private.
inline constexpr int PKCS11_PSE_MASKS_PUBLIC_MAX = 32;

int pkcs11_pse_generate(PSE_CTX* ctx);
PSE* pkcs11_pse_read(PSE_CTX* ctx);
int pkcs11_pse_write(PSE_CTX* ctx);
int pkcs11_pse_erase(PSE_CTX* ctx);

// Replaces the part with these bytes: the new object is created before the
// old ones are destroyed, so a failed creation keeps the old part.
int pkcs11_pse_object_write(PKCS11_OBJECT* o, int index, const unsigned char* data, CK_ULONG len);
// Without a buffer, the part's length through len.
int pkcs11_pse_object_read(PKCS11_OBJECT* o, int index, unsigned char* buf, CK_ULONG* len);
// 1 when no object of the part is left.
int pkcs11_pse_object_erase(PKCS11_OBJECT* o, int index);
int pkcs11_pse_object_exists(PKCS11_OBJECT* o, int index);

}  // namespace vorna
