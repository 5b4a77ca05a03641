// DER header parsing and the wiping release of ASN.1 strings.
#include "core/asn1_lib.hpp"

#include <climits>

#include "core/err.hpp"
#include "core/osrand.hpp"

namespace vorna {

namespace {

constexpr const char* kSource = "asn1_lib";

// Where a parse failed: in the identifier octets, in the length octets, or
// because the content does not fit.
enum class Failure { identifier, length, content };

// Queues one to three entries for a failed parse and returns 0x80, so callers can write return
// fail(...). A length failure adds one entry in either mode; strict mode also queues an entry for
// the other kinds. The header-too-long entry comes last in both modes.
int fail(bool strict, Failure where, int line) {
  if (strict) {
    ERR_put_error(ERR_LIB_ASN1, ASN1_F_ASN1_GET_OBJECT, ASN1_R_TOO_LONG, kSource, line);
    if (where == Failure::length) ERR_put_error(ERR_LIB_ASN1, ASN1_F_ASN1_GET_OBJECT, ASN1_R_TOO_LONG, kSource, 206);
    ERR_put_error(ERR_LIB_ASN1, ASN1_F_ASN1_GET_OBJECT, ASN1_R_HEADER_TOO_LONG, kSource, 242);
  } else {
    if (where == Failure::length) ERR_put_error(ERR_LIB_ASN1, ASN1_F_ASN1_GET_OBJECT, ASN1_R_TOO_LONG, kSource, line);
    ERR_put_error(ERR_LIB_ASN1, ASN1_F_ASN1_GET_OBJECT, ASN1_R_HEADER_TOO_LONG, kSource, 146);
  }
  return ASN1_HEADER_ERROR;
}

// Works on a local cursor p and a remaining count r, and writes *pp and *plength only on success.
// The tag and class are stored earlier, so they can be set even when the length octets fail.
int get_object(const unsigned char** pp, long* plength, int* ptag, int* pclass, long max, bool strict) {
  long dummy_len = 0;
  int dummy_tag = 0;
  int dummy_class = 0;
  if (plength == nullptr) plength = &dummy_len;
  if (ptag == nullptr) ptag = &dummy_tag;
  if (pclass == nullptr) pclass = &dummy_class;
  if (pp == nullptr || *pp == nullptr) {
    ERR_put_error(ERR_LIB_ASN1, ASN1_F_ASN1_GET_OBJECT, ERR_R_PASSED_NULL_PARAMETER, kSource, __LINE__);
    return ASN1_HEADER_ERROR;
  }
  const unsigned char* p = *pp;
  long r = max;  // bytes left within the limit
  if (r <= 0) return fail(strict, Failure::identifier, 162);

  // Identifier octets.
  const int constructed = p[0] & V_ASN1_CONSTRUCTED;
  const int xclass = p[0] & 0xc0;
  long tag = p[0] & 0x1f;
  if (tag == 0x1f) {
    p++;
    r--;
    if (r == 0) return fail(strict, Failure::identifier, 173);
    tag = 0;
    while (*p & 0x80) {
      // Checked before each shift: a tag of at most INT_MAX >> 7 still fits an int after seven
      // more bits. The octets 1f 81 00 give 1, then 1 << 7 | 0 = 128.
      if (tag > (INT_MAX >> 7)) return fail(strict, Failure::identifier, 183);
      tag = tag << 7 | (*p & 0x7f);
      p++;
      r--;
      if (r == 0) return fail(strict, Failure::identifier, 183);
    }
    if (tag > (INT_MAX >> 7)) return fail(strict, Failure::identifier, 183);
    tag = tag << 7 | *p;
    p++;
    r--;  // the last tag byte counts against the limit like the others
    *ptag = static_cast<int>(tag);
    *pclass = xclass;
    if (r == 0) return fail(strict, Failure::identifier, 198);
  } else {
    p++;
    r--;
    *ptag = static_cast<int>(tag);
    *pclass = xclass;
    if (r == 0) return fail(strict, Failure::identifier, 198);
  }

  // Length octets.
  if (r < 1) return fail(strict, Failure::length, 254);
  bool indefinite = false;
  unsigned long long len = 0;
  if (*p == 0x80) {
    indefinite = true;
    p++;
  } else if (*p < 0x80) {
    len = *p;
    p++;
  } else {
    const int n = *p & 0x7f;
    if (r == 1) return fail(strict, Failure::length, 271);
    // r still counts the first length octet, so this demands the n length bytes plus at least one
    // byte after them. For 82 01 00, n is 2 and r must be 4 or more.
    if (r < n + 2L) return fail(strict, Failure::length, 280);
    // More than eight length bytes, or a value above the largest long,
    // cannot be a length of this machine.
    if (n > 8) return fail(strict, Failure::length, 280);
    p++;
    // Big-endian accumulation: 01 00 becomes 256. The limit of eight bytes keeps the shifts from
    // losing bits, and leading zero bytes are accepted.
    for (int i = 0; i < n; i++) len = len << 8 | *p++;
    if (len > static_cast<unsigned long long>(LONG_MAX)) return fail(strict, Failure::length, 280);
  }

  if (strict) {
    const long header = p - *pp;
    // An indefinite header passes because its len stays 0. With max 10 and a two-byte header, a
    // len of 9 exceeds the 8 bytes left and fails.
    if (len > static_cast<unsigned long long>(max - header)) return fail(strict, Failure::content, 226);
    // This result replaces the constructed bit: 30 00 returns 2, not 0x20, so a caller testing for
    // 0x20 must handle 2 as well.
    if (!indefinite && len == 0 && tag == 16) {
      *pp = p;
      *plength = 0;
      return ASN1_HEADER_EMPTY_SEQUENCE;
    }
  }
  *pp = p;
  *plength = static_cast<long>(len);
  return constructed | (indefinite ? ASN1_HEADER_INDEFINITE : 0);
}

}  // namespace

int ASN1_get_object(const unsigned char** pp, long* plength, int* ptag, int* pclass, long max) {
  return get_object(pp, plength, ptag, pclass, max, true);
}

// Suits a header whose content is not available yet: 30 05 with max 2 gives 0x20 and length 5
// here, while the strict parse fails.
int ASN1_get_object_orig(const unsigned char** pp, long* plength, int* ptag, int* pclass, long max) {
  return get_object(pp, plength, ptag, pclass, max, false);
}

int d2i_ASN1_NULL(const unsigned char** pp, long max) {
  long len = 0;
  int tag = 0;
  int xclass = 0;
  if (ASN1_get_object(pp, &len, &tag, &xclass, max) & ASN1_HEADER_ERROR) return 0;
  return tag == 5 && len == 0 ? 1 : 0;
}

// Queues no errors and needs no length octets, unlike the full parse.
int ASN1_next_tag(const unsigned char* p, long max) {
  if (p == nullptr || max < 1) return -1;
  long tag = p[0] & 0x1f;
  if (tag != 0x1f) return static_cast<int>(tag);
  tag = 0;
  for (long i = 1; i < max; i++) {
    if (tag > (INT_MAX >> 7)) return -1;
    tag = tag << 7 | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) return static_cast<int>(tag);
  }
  return -1;
}

void ASN1_STRING_free(::ASN1_STRING* a) {
  if (a == nullptr) return;
  // Data that the string does not own (an indefinite-length encoding being
  // built) is left alone.
  constexpr long kFlagNdef = 0x010;
  // The length test also keeps a negative length from turning into a huge size_t.
  if (a->data != nullptr && a->length > 0 && (a->flags & kFlagNdef) == 0)
    secure_zero(a->data, static_cast<size_t>(a->length));
  ::ASN1_STRING_free(a);
}

}  // namespace vorna
