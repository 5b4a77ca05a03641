// Fingerprints and digests that identify keys and names: the key identifier
// over the subjectPublicKey bits, the GOST R 34.11-94 key and name
// fingerprints, the name digest over the plain or canonical name, and digests
// of raw bytes by digest NID.
#pragma once

#include "certmodel/x509_name.hpp"
#include "core/buffer.hpp"
#include "publickey/evp.hpp"
#include "publickey/x509_pubkey.hpp"

namespace vorna {

inline constexpr int CADB_F_FINGER_PRINT_GET = 237;
inline constexpr int CADB_R_FINGER_PRINT = 66;

// The digest md of the content bytes of the key's subjectPublicKey BIT STRING
// (the key encoded as SubjectPublicKeyInfo), written to out (which holds the
// digest's size) with its length in *outlen. 1, or 0 with (6, 123, 6) for a
// missing argument or a key that cannot be encoded or digested.
int EVP_PKEY_get_keyid(EVP_PKEY* pkey, const EVP_MD* md, unsigned char* out, unsigned int* outlen);

// The 32-byte "RUS-HASH" digest of the key's subjectPublicKey bits; NULL with
// (66, 237, 66) on failure.
BUFFER* EVP_PKEY_get_finger_print(EVP_PKEY* key);
// The same for key, the cached key of spki, made once and kept beside it;
// another key is fingerprinted as above.
BUFFER* X509_PUBKEY_get_finger_print(X509_PUBKEY* spki, EVP_PKEY* key);
// The "RUS-HASH" digest of the name's DER; NULL with (66, 237, 66) on failure.
BUFFER* X509_NAME_finger_print(X509_NAME* name);
// The "RUS-HASH-CP" digest of the name's DER, or with canonical not 0 of the
// DER of its canonical form (the entries of the known attributes in a fixed
// order and fixed string types). NULL with (66, 237, 12) for a NULL name or a
// canonical name that cannot be built, (66, 237, 66) when digesting fails.
BUFFER* X509_NAME_get_digest(X509_NAME* name, int canonical);
// The canonical form on its own (a new name), NULL with (66, 237, 12).
X509_NAME* X509_NAME_canonical(const X509_NAME* name);

// The digest named by the NID's short name over len bytes; NULL with (66,
// 237, 66) for an unknown digest, a negative length or a failed digest.
BUFFER* FINGER_PRINT_get(int md_nid, const void* data, int len);
// The same digest as lower-case hex pairs joined by ":" (3n - 1 characters).
BUFFER* FINGER_PRINT_get_hex(int md_nid, const void* data, int len);

}  // namespace vorna
