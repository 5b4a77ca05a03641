// The key-encryption-key derivation of RFC 2631 (ANSI X9.42): a digest over
// the shared value and the DER of OtherInfo, repeated with a counter; and the
// public-key validation of RFC 2631 for DSA and GOST R 34.10-94 keys.
#pragma once

#include "core/obj.hpp"
#include "core/openssl.hpp"
#include "publickey/evp.hpp"

namespace vorna {

// ASN1 (13) function codes of the records.
enum : int {
  ASN1_F_X942_OTHER_INFO_NEW = 200,
  ASN1_F_X942_KEY_SPECIFIC_INFO_NEW = 201,
};
inline constexpr int ASN1_R_X942_NO_MEMORY = 33;

// KeySpecificInfo: the key-wrap algorithm and a 4-byte big-endian counter.
struct X942_KEY_SPECIFIC_INFO {
  ASN1_OBJECT* algorithm;
  ::ASN1_OCTET_STRING* counter;
};

// OtherInfo: keyInfo, [0] partyAInfo (may be NULL), [2] suppPubInfo (the
// output length in bits, 4 bytes big-endian).
struct X942_OTHER_INFO {
  X942_KEY_SPECIFIC_INFO* keyInfo;
  ::ASN1_OCTET_STRING* partyAInfo;
  ::ASN1_OCTET_STRING* suppPubInfo;
};

X942_KEY_SPECIFIC_INFO* X942_KEY_SPECIFIC_INFO_new();
void X942_KEY_SPECIFIC_INFO_free(X942_KEY_SPECIFIC_INFO* a);
X942_OTHER_INFO* X942_OTHER_INFO_new();
void X942_OTHER_INFO_free(X942_OTHER_INFO* a);
// DER length (0 for a NULL record, -1 when a part cannot be encoded); with
// *pp given, writes there and advances it.
int i2d_X942_KEY_SPECIFIC_INFO(const X942_KEY_SPECIFIC_INFO* a, unsigned char** pp);
int i2d_X942_OTHER_INFO(const X942_OTHER_INFO* a, unsigned char** pp);

// out_len bytes of KEK for the key-wrap NID; out_len, or 0 with
// (33, 116, 33).
int X942_kek_generate(const EVP_MD* md, const unsigned char* z, int z_len, int wrap_nid, unsigned char* out,
                      int out_len, const ::ASN1_OCTET_STRING* party_a_info);

// For a DSA (116) or GOST R 34.10-94 (177) key: 1 when y is neither 0 nor 1,
// y < p and y^q mod p = 1; 0 otherwise and for every other key type.
int X942_pubkey_validation(const EVP_PKEY* key);

}  // namespace vorna
