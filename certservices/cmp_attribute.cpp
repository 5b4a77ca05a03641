/*
 * Turns a record of a registration NID and its value bytes into DER and back, and stores text as
 * UTF-8 in an ASN.1 string. CMP_ATTRIBUTE_set fills the record, CMP_ATTRIBUTE_get wraps it in a
 * temporary type-and-value structure for encoding, and CMP_ATTRIBUTE_read decodes such a structure
 * into a new record. The same NID test guards all three, so a record fresh from CMP_ATTRIBUTE_new,
 * with nid 0, must be set before it can be encoded.
 */
#include "certservices/cmp_attribute.hpp"

#include <cstdlib>
#include <cstring>

#include "certservices/crmf_asn1.hpp"
#include "core/asn1_lib.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/util.hpp"

namespace vorna {

namespace {

constexpr int kLib = 66;
constexpr int kNidRequest = 259;
constexpr int kNidResponse = 260;

bool registration_nid(int nid) { return nid == kNidRequest || nid == kNidResponse; }

}  // namespace

CMP_ATTRIBUTE* CMP_ATTRIBUTE_new() {
  auto* a = static_cast<CMP_ATTRIBUTE*>(std::calloc(1, sizeof(CMP_ATTRIBUTE)));
  if (a == nullptr) VORNA_ERR(kLib, CADB_F_CMP_ATTRIBUTE_NEW, ERR_R_MALLOC_FAILURE);
  return a;
}

void CMP_ATTRIBUTE_free(CMP_ATTRIBUTE* a) {
  if (a == nullptr) return;
  BUFFER_free(a->value);
  std::free(a);
}

int CMP_ATTRIBUTE_set(CMP_ATTRIBUTE* a, int nid, const char* text, int len) {
  if (a == nullptr || text == nullptr || !registration_nid(nid)) {
    VORNA_ERR(kLib, CADB_F_CMP_ATTRIBUTE_SET, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // Zero counts as an unknown length here, so "abc" with len 0 or -1 is stored as 3 bytes;
  // ASN1_UTF8STRING_set measures only below 0.
  if (len < 1) len = static_cast<int>(std::strlen(text));
  BUFFER* v = BUFFER_fill(text, len);
  if (v == nullptr) {
    VORNA_ERR(kLib, CADB_F_CMP_ATTRIBUTE_SET, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  // The old value goes only once the new one exists, so a failed call leaves the record as it was.
  BUFFER_free(a->value);
  a->value = v;
  a->nid = nid;
  return 1;
}

BUFFER* CMP_ATTRIBUTE_get(const CMP_ATTRIBUTE* a) {
  if (a == nullptr || a->value == nullptr || !registration_nid(a->nid)) {
    VORNA_ERR(kLib, CADB_F_CMP_ATTRIBUTE_GET, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  ATTRIBUTE_TYPE_AND_VALUE* atv = ATTRIBUTE_TYPE_AND_VALUE_new();
  ::ASN1_STRING* os = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  BUFFER* out = nullptr;
  if (atv != nullptr && os != nullptr && (atv->type = OBJ_nid2obj(a->nid)) != nullptr &&
      ::ASN1_STRING_set(os, a->value->data, a->value->length) == 1) {
    // ASN1_TYPE_set takes over os without copying it; clearing the pointer keeps the cleanup below
    // from freeing it a second time.
    ASN1_TYPE_set(atv->value, V_ASN1_OCTET_STRING, os);
    os = nullptr;
    out = x2der(atv, reinterpret_cast<::i2d_of_void*>(&i2d_ATTRIBUTE_TYPE_AND_VALUE));
  }
  vorna::ASN1_STRING_free(os);
  ATTRIBUTE_TYPE_AND_VALUE_free(atv);
  if (out == nullptr) VORNA_ERR(kLib, CADB_F_CMP_ATTRIBUTE_GET, 66);
  return out;
}

CMP_ATTRIBUTE* CMP_ATTRIBUTE_read(const unsigned char* der, int len) {
  if (der == nullptr || len <= 0) {
    VORNA_ERR(kLib, CADB_F_CMP_ATTRIBUTE_READ, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // The decoder advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der;
  ATTRIBUTE_TYPE_AND_VALUE* atv = d2i_ATTRIBUTE_TYPE_AND_VALUE(nullptr, &p, len);
  if (atv == nullptr) {
    VORNA_ERR(kLib, CADB_F_CMP_ATTRIBUTE_READ, 13);
    return nullptr;
  }
  CMP_ATTRIBUTE* a = nullptr;
  const int nid = OBJ_obj2nid(atv->type);
  if (!registration_nid(nid) || atv->value == nullptr || atv->value->type != V_ASN1_OCTET_STRING) {
    VORNA_ERR(kLib, CADB_F_CMP_ATTRIBUTE_READ, ERR_R_INTERNAL_ERROR);
  } else if ((a = CMP_ATTRIBUTE_new()) != nullptr) {
    const ::ASN1_STRING* s = atv->value->value.asn1_string;
    a->nid = nid;
    if ((a->value = BUFFER_fill(s->data, s->length)) == nullptr) {
      // The caller gets a whole record or NULL, not one with a nid and no value.
      CMP_ATTRIBUTE_free(a);
      a = nullptr;
      VORNA_ERR(kLib, CADB_F_CMP_ATTRIBUTE_READ, ERR_R_MALLOC_FAILURE);
    }
  }
  ATTRIBUTE_TYPE_AND_VALUE_free(atv);
  return a;
}

int ASN1_UTF8STRING_set(::ASN1_STRING* s, const char* text, int len) {
  if (s == nullptr || text == nullptr) return 0;
  if (len < 0) len = static_cast<int>(std::strlen(text));
  int n = 0;
  char* utf8 = ansi2utf8(text, len, &n);
  if (utf8 == nullptr) return 0;
  // n is the converted length and can exceed len: a Cyrillic letter is one byte in CP1251 and two
  // in UTF-8. ::ASN1_STRING_set copies the bytes, so the temporary can go whatever r is.
  const int r = ::ASN1_STRING_set(s, utf8, n);
  ::OPENSSL_cleanse(utf8, static_cast<size_t>(n));
  std::free(utf8);
  return r;
}

}  // namespace vorna
