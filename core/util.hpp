// Small shared services of the core: DER into a BUFFER, password callbacks,
// the signing digest of a key type, DER SEQUENCE lengths, hexadecimal and
// base64 conversions of BUFFERs, hex text to INTEGER and big number, the flag
// word of a BIT STRING, and the plain CADB_OID and ATTRIBUTE records in which
// parsed views hand out identifiers and texts. CRC-32 is in core/crc32.hpp.
//
// Errors go under library 66 ("CADB routines"), source "n_utils".
#pragma once

#include <cstdint>

#include "core/bn.hpp"
#include "core/buffer.hpp"
#include "core/openssl.hpp"

namespace vorna {

// ---- Encoding ----
// The DER encoding of obj by its encoder i2d (through a memory stream).
BUFFER* x2der(const void* obj, ::i2d_of_void* i2d);

// ---- Passwords ----
// Password callbacks whose user data is a BUFFER holding the password: copy
// min(size, length) bytes and return that count (0 without area or password).
// The _buggy form copies up to the password's first 0 byte and fills the rest
// of the count with zeros.
int CADB_userdata_passwd_cb(char* buf, int size, int rwflag, void* userdata);
int CADB_userdata_passwd_cb_buggy(char* buf, int size, int rwflag, void* userdata);
// 1 when no password is given (a NULL pointer; a zero length is a password).
int CADB_no_passwd(const char* passwd, int len);

// ---- Keys ----
// The digest NID to sign with for a key of type NID key_type, given the
// digest NID asked for (EVP_PKEY_fix_digest applies it to a key's type).
int pkey_fix_digest_by_type(int key_type, int md_nid);
// Total length of the DER SEQUENCE at p: 0 for NULL, another tag, an
// indefinite length or more than 4 length bytes.
unsigned long X509_get_object_length(const unsigned char* p);

// ---- BUFFER conversions ----
// Lower-case hex pairs separated by ':' ("01:ab").
BUFFER* BUFFER_bin2hex(const BUFFER* b);
// Hex text (len < 1: up to its NUL) with any ':' to bytes; a pair that is not
// two hex digits gives 0.
BUFFER* BUFFER_hex2bin(const char* text, int len);
// Replace the contents by their base64 text (one line) / by the bytes the
// base64 text stands for; the old contents are wiped. NULL on failure, with
// the buffer as it was.
BUFFER* BUFFER_to_base64(BUFFER* b);
BUFFER* BUFFER_from_base64(BUFFER* b);
// The value as 8 bytes, most significant first.
BUFFER* BUFFER_long2buffer(int64_t v);
// count random bytes from the installed generator; NULL when it delivers fewer.
BUFFER* BUFFER_rand(int count);
// One read of min(count, pending) bytes (all pending bytes when count is 0);
// a file stream's pending count is the file's size.
BUFFER* BUFFER_bio_read(::BIO* b, int count);
BUFFER* UTCTIME_buffer_copy(const ::ASN1_STRING* s);
BUFFER* ASN1_INTEGER_buffer_copy(const ::ASN1_STRING* s);
// Removes every CR and LF before the first 0 byte of the contents.
BUFFER* BUFFER_pem2oneline(BUFFER* b);

// ---- Integers and bits ----
// Sets a to the hex digits at the start of text (n characters); a leading
// "00" is dropped. 1, or 0 with "short line" / "odd number of chars". The
// text is only read.
int b2i_ASN1_INTEGER(::ASN1_INTEGER* a, const char* text, int n);
// The number written in hex (':' allowed) in b.
BIGNUM* BN_buffer2bn(const BUFFER* b);
// Bit i of the result is bit i of the string, counted from the most
// significant bit of the first byte (bit 0: the first named flag).
uint64_t ASN1_BIT_STRING_get_word(const ::ASN1_BIT_STRING* s);

// ---- Records ----
struct CADB_OID {
  int nid;
  const char* ln;  // registry's long name, not owned
  const char* sn;  // registry's short name, not owned
  BUFFER* txt;     // dotted text, owned
};
CADB_OID* CADB_OID_new();
void CADB_OID_clean(CADB_OID* o);
void CADB_OID_free(CADB_OID* o);

struct ATTRIBUTE {
  int nid;
  char* value;  // owned, with a 0 byte after it
  int length;
  int type;     // ASN.1 string type the value came from
  ATTRIBUTE* next;
};
ATTRIBUTE* ATTRIBUTE_new();
// Appends a node with a copy of value (len < 0: up to its NUL) to the list.
ATTRIBUTE* ATTRIBUTE_add_ex(ATTRIBUTE** head, int nid, const char* value, int len, int type);
ATTRIBUTE* ATTRIBUTE_add(ATTRIBUTE** head, int nid, const char* value, int type);
// Releases the node and every node after it.
void ATTRIBUTE_free(ATTRIBUTE* a);

// Releases a block the library handed out (system allocator); NULL is ignored.
void CADB_free(void* p);

}  // namespace vorna
