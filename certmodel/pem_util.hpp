// PEM into a BUFFER: any object's PEM text (x2pem, the PEM twin of x2der of
// core/util.hpp), and raw bytes wrapped as an OCTET STRING in a
// password-protected "ENCRYPTED DATA" block and read back.
//
// Errors go under library 66 ("CADB routines"), source "n_utils".
#pragma once

#include "core/buffer.hpp"
#include "core/openssl.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

// The PEM name of the wrapped bytes.
inline constexpr const char* PEM_STRING_ENCRYPTED_DATA = "ENCRYPTED DATA";

// The PEM text of obj (encoded by i2d) under name. With a cipher NID other
// than 0 the body is encrypted under pass (the cipher found by the NID's long
// name). NULL with (66, 106, 66) on any failure, an unknown cipher included.
BUFFER* x2pem(const void* obj, ::i2d_of_void* i2d, const char* name, int cipher_nid, const unsigned char* pass,
              int passlen);

// len bytes of data (len 0: a text up to its NUL) as an OCTET STRING in an
// "ENCRYPTED DATA" block under cipher_nid. The password comes from cb, called
// as (area, 1024, 1, u); its result is the password length, and a result
// below 0 or above 1024 fails. NULL with (66, 232, 66) on failure.
BUFFER* BUFFER_write_pem_cb(const void* data, int len, int cipher_nid, pem_password_cb cb, void* u);
// The same with the password given directly (passlen < 0: up to its NUL, as
// BUFFER_fill takes it); no password: (66, 115, 12). NULL with (66, 115, 66)
// on failure.
BUFFER* BUFFER_write_pem(const void* data, int len, int cipher_nid, const unsigned char* pass, int passlen);

// The bytes of the OCTET STRING in the first "ENCRYPTED DATA" block of the
// PEM text (len 0: a text up to its NUL), decrypted with the password of cb
// (called as by the PEM reader). NULL with (66, 233, 66) on failure.
BUFFER* BUFFER_read_pem_cb(const char* pem, int len, pem_password_cb cb, void* u);
// The same with the password given directly; no password: (66, 115, 12).
// NULL with (66, 115, 66) on failure.
BUFFER* BUFFER_read_pem(const char* pem, int len, const unsigned char* pass, int passlen);

}  // namespace vorna
