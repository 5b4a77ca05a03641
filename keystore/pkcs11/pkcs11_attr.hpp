// Owned PKCS#11 attribute templates and the fixed templates that give the
// library's token objects their shape.
//
// A template keeps its attributes in the order they were first added; adding
// a type already present replaces its value in place. Every value is owned
// and wiped when the template is freed.
#pragma once

#include "keystore/pkcs11/pkcs11_p11.hpp"

namespace vorna {

struct PKCS11_ATTRIBUTES {
  int count;
  CK_ATTRIBUTE* attributes;
};

// Flag bit 0 of the key templates: the temporary form handed to key-pair
// generation (class and key type left to the mechanism).
inline constexpr int PKCS11_TEMPLATE_TEMPORARY = 1;

PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_new();
void PKCS11_ATTRIBUTES_free(PKCS11_ATTRIBUTES* t);
// Adds or replaces; NULL value with a non-zero length stores that many zeros.
int PKCS11_ATTRIBUTES_add(PKCS11_ATTRIBUTES* t, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);
int PKCS11_ATTRIBUTES_set(PKCS11_ATTRIBUTES* t, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);
CK_ATTRIBUTE* PKCS11_ATTRIBUTES_get(PKCS11_ATTRIBUTES* t, CK_ATTRIBUTE_TYPE type);
PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_copy(const PKCS11_ATTRIBUTES* t);
// CKA_GOSTR3410_PARAMS as the DER OID of a GOST R 34.10 parameter-set NID;
// 0 without an error for any other NID.
int PKCS11_ATTRIBUTES_set_ecgost_3410_params(PKCS11_ATTRIBUTES* t, int nid);

PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_pse_object();
PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_certificate();
PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_public_key();
PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_private_key();
// Key type NID 271, 388 or 389.
PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_private_key_template(int key_type, int flags);
PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_public_key_template(int key_type, int flags);
PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_ecgost_kek_template();
PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_ecgost_cek_template();

// DER of the parameter OID of a NID from the token layer's table (the GOST
// R 34.10, R 34.11 and 28147-89 sets), or NULL; its length through len.
const unsigned char* pkcs11_param_oid_der(int nid, CK_ULONG* len);

}  // namespace vorna
