// SEQUENCE { OCTET STRING, OBJECT IDENTIFIER } as an ASN1_TYPE value: the
// shape of the GOST 28147-89 cipher parameters.
#include <climits>
#include <cstring>
#include <vector>

#include "core/asn1_frame.hpp"
#include "core/err.hpp"
#include "publickey/evp_cipher.hpp"

namespace vorna {
namespace {

// Writes and reads one DER value, a SEQUENCE holding an OCTET STRING and then an OBJECT
// IDENTIFIER, kept as the string of an ASN1_TYPE. The writer sizes both elements first, encodes
// them into a temporary buffer and hands a copy to the ASN1_TYPE. The reader walks the same bytes
// with a cursor that must land exactly on the end, and each shape error goes through one helper
// that queues the error and gives -1.
constexpr int ASN1_F_ASN1_TYPE_GET_OCTETSTRING_OID = 117;
constexpr int ASN1_R_DATA_IS_WRONG = 110;

int wrong() {
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_TYPE_GET_OCTETSTRING_OID, ASN1_R_DATA_IS_WRONG);
  return -1;
}

// Content octets of an identifier: not empty, no sub-identifier starting with
// 0x80, the last byte ends a sub-identifier.
bool oid_content_ok(const unsigned char* c, long n) {
  if (n < 1 || (c[n - 1] & 0x80) != 0) return false;
  bool first = true;
  for (long i = 0; i < n; ++i) {
    // A leading 0x80 adds only zero bits, so the encoding would not be minimal: 2A 80 01 fails at
    // its second byte, while 2A 86 80 01 passes because that 0x80 continues a sub-identifier.
    if (first && c[i] == 0x80) return false;
    first = (c[i] & 0x80) == 0;
  }
  return true;
}

// A primitive universal element of the given tag inside [p, end).
bool primitive(const unsigned char*& p, const unsigned char* end, int tag, const unsigned char** content,
               long* len) {
  Asn1Header h;
  if (p >= end || !asn1_read_header(p, end - p, &h)) return false;
  // The length is compared with the bytes left by subtraction, so a huge length cannot overflow a
  // sum; p moves only on success.
  if (h.cls != V_ASN1_UNIVERSAL || h.constructed || h.tag != tag || h.length > end - p - h.hlen) return false;
  *content = p + h.hlen;
  *len = h.length;
  p += h.hlen + h.length;
  return true;
}

}  // namespace

int ASN1_TYPE_set_octetstring_oid(ASN1_TYPE* a, const unsigned char* data, int len, int nid) {
  if (a == nullptr || len < 0 || (len > 0 && data == nullptr) || nid == NID_undef) return 0;
  const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  if (obj == nullptr || obj->length <= 0 || obj->data == nullptr) return 0;
  const int os = asn1_object_size(0, len, V_ASN1_OCTET_STRING);
  const int ob = asn1_object_size(0, obj->length, V_ASN1_OBJECT);
  // Keeps the sum, and the outer header added to it, within int.
  if (os < 0 || ob < 0 || os > INT_MAX / 2 - ob) return 0;
  // For 8 data bytes and a 7-byte identifier, os is 10, ob is 9 and total is 21.
  const int total = asn1_object_size(1, os + ob, V_ASN1_SEQUENCE);
  if (total < 0) return 0;
  std::vector<unsigned char> der;
  try {
    der.resize(static_cast<size_t>(total));
  } catch (...) {
    return 0;
  }
  unsigned char* p = der.data();
  asn1_put_header(&p, 1, os + ob, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  asn1_put_header(&p, 0, len, V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL);
  if (len > 0) std::memcpy(p, data, static_cast<size_t>(len));
  p += len;
  asn1_put_header(&p, 0, obj->length, V_ASN1_OBJECT, V_ASN1_UNIVERSAL);
  std::memcpy(p, obj->data, static_cast<size_t>(obj->length));
  ::ERR_set_mark();
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  if (s != nullptr && !::ASN1_STRING_set(s, der.data(), total)) {
    ::ASN1_STRING_free(s);
    // Failure falls through, so the error mark is popped and the buffer wiped before returning 0.
    s = nullptr;
  }
  ::ERR_pop_to_mark();
  // The IV is no secret, but the buffer is wiped like every other.
  std::memset(der.data(), 0, der.size());
  if (s == nullptr) return 0;
  ASN1_TYPE_set(a, V_ASN1_SEQUENCE, s);
  return 1;
}

// Outputs are written only after the whole value has been checked; data and nid may each be null.
int ASN1_TYPE_get_octetstring_oid(const ASN1_TYPE* a, unsigned char* data, int max_len, int* nid) {
  if (a == nullptr || a->type != V_ASN1_SEQUENCE || a->value.asn1_string == nullptr) return wrong();
  const ::ASN1_STRING* s = a->value.asn1_string;
  if (s->data == nullptr || s->length <= 0) return wrong();
  const unsigned char* p = s->data;
  const unsigned char* const limit = p + s->length;
  Asn1Header h;
  if (!asn1_read_header(p, limit - p, &h) || h.cls != V_ASN1_UNIVERSAL || !h.constructed ||
      h.tag != V_ASN1_SEQUENCE)
    return wrong();
  p += h.hlen;
  // With an indefinite length the end is unknown until the marker is found, so the outer limit
  // stands in.
  const unsigned char* end = limit;
  if (!h.indefinite) {
    if (h.length > limit - p) return wrong();
    end = p + h.length;
  }
  const unsigned char *os = nullptr, *oid = nullptr;
  long os_len = 0, oid_len = 0;
  if (!primitive(p, end, V_ASN1_OCTET_STRING, &os, &os_len)) return wrong();
  if (!primitive(p, end, V_ASN1_OBJECT, &oid, &oid_len) || !oid_content_ok(oid, oid_len)) return wrong();
  if (h.indefinite) {
    // The end-of-contents marker must follow at once.
    if (end - p < 2 || p[0] != 0 || p[1] != 0) return wrong();
    p += 2;
  }
  // Nothing may follow: neither inside the SEQUENCE nor after it.
  if (p != end && !h.indefinite) return wrong();
  if (p != limit) return wrong();
  if (os_len > INT_MAX || oid_len > INT_MAX) return wrong();
  if (nid != nullptr) {
    // Borrows the identifier's bytes for the lookup only, so nothing is freed.
    ASN1_OBJECT o{};
    o.length = static_cast<int>(oid_len);
    o.data = oid;
    *nid = OBJ_obj2nid(&o);
  }
  if (data != nullptr && max_len > 0) {
    const long n = os_len < max_len ? os_len : max_len;
    std::memcpy(data, os, static_cast<size_t>(n));
  }
  // The full length lets a caller notice truncation: 8 bytes read with max_len 4 copy 4 and return
  // 8.
  return static_cast<int>(os_len);
}

}  // namespace vorna
