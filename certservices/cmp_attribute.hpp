// The two user-registration attributes of the toolkit's private arc as a
// small record with its DER form (an AttributeTypeAndValue holding an
// OCTET STRING), and the CP1251 setter of UTF8String values.
#pragma once

#include "core/buffer.hpp"
#include "core/openssl.hpp"

namespace vorna {

inline constexpr int CADB_F_CMP_ATTRIBUTE_NEW = 315;
inline constexpr int CADB_F_CMP_ATTRIBUTE_SET = 316;
inline constexpr int CADB_F_CMP_ATTRIBUTE_GET = 317;
inline constexpr int CADB_F_CMP_ATTRIBUTE_READ = 318;

struct CMP_ATTRIBUTE {
  int nid;  // 259 userRegistrationRequest or 260 userRegistrationResponse
  BUFFER* value;
};

CMP_ATTRIBUTE* CMP_ATTRIBUTE_new();
void CMP_ATTRIBUTE_free(CMP_ATTRIBUTE* a);
// len below 1: up to the first NUL. Another NID fails with (66, 316, 12).
int CMP_ATTRIBUTE_set(CMP_ATTRIBUTE* a, int nid, const char* text, int len);
BUFFER* CMP_ATTRIBUTE_get(const CMP_ATTRIBUTE* a);
// The type must be NID 259 or 260 and the value an OCTET STRING (else 12).
CMP_ATTRIBUTE* CMP_ATTRIBUTE_read(const unsigned char* der, int len);

// The text (len -1: up to the first NUL) converted from CP1251 to UTF-8 and
// stored; the converted copy is wiped and freed. ::ASN1_STRING_set's result.
int ASN1_UTF8STRING_set(::ASN1_STRING* s, const char* text, int len);

}  // namespace vorna
