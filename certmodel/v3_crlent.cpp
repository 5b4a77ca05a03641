// CRLReason, holdInstructionCode, invalidityDate, crlNumber and deltaCRL:
// single universal values, their setters and texts.
#include "certmodel/v3_crlent.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "certmodel/v3_bcons_thunk.hpp"
#include "core/a_time.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"

namespace vorna {

// Supplies the code behind five CRL and revoked-entry extensions, which the X509V3_EXT_METHOD rows
// at the end plug into the extension framework through v3thunk adapters. INTEGER and ENUMERATED
// values are decoded by d2i_universal and encoded by i2d_lib, while the date and the hold
// instruction object use codecs from elsewhere. Most libcrypto calls sit between ERR_set_mark and
// ERR_pop_to_mark, so a failure leaves just this library's own entries on the error queue. The
// crl_reasons table reaches its printer through the method's usr_data, and lookups stop at the row
// whose lname is null.
const BIT_STRING_BITNAME crl_reasons[] = {
    {0, "Unspecified", "unspecified"},
    {1, "Key Compromise", "keyCompromise"},
    {2, "CA Compromise", "cACompromise"},
    {3, "Affiliation Changed", "affiliationChanged"},
    {4, "Superseded", "superseded"},
    {5, "Cessation Of Operation", "cessationOfOperation"},
    {6, "Certificate Hold", "certificateHold"},
    {8, "Remove From CRL", "removeFromCRL"},
    {9, "Privilege Withdrawn", "privilegeWithdrawn"},
    {10, "AA Compromise", "aACompromise"},
    {-1, nullptr, nullptr},
};

// Reads the fixed positions YYYYMMDDHHMM, then optional seconds. "20240305143000Z" prints as "Mar
// 5 14:30:00 2024 GMT"; the day is padded with a space, the time fields with zeros.
int ASN1_GENERALIZEDTIME_print(::BIO* out, const ::ASN1_GENERALIZEDTIME* t) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* v = t != nullptr ? reinterpret_cast<const char*>(t->data) : nullptr;
  const int n = t != nullptr ? t->length : 0;
  // Twelve digits are the minimum, since seconds may be absent. A null t, null data or short text
  // clears ok before any character is read.
  bool ok = v != nullptr && n >= 12;
  for (int i = 0; ok && i < 12; ++i) ok = std::isdigit(static_cast<unsigned char>(v[i])) != 0;
  auto two = [v](int i) { return (v[i] - '0') * 10 + (v[i + 1] - '0'); };
  const int month = ok ? two(4) : 0;
  // The month must be 1 to 12 because it indexes kMonths below.
  if (!ok || month < 1 || month > 12) {
    ::BIO_write(out, "Bad time value", 14);
    return 0;
  }
  const int year = two(0) * 100 + two(2);
  int sec = 0;
  // Seconds count only when both characters are digits: "202403051430Z" has length 13, so sec
  // stays 0.
  if (n >= 14 && std::isdigit(static_cast<unsigned char>(v[12])) && std::isdigit(static_cast<unsigned char>(v[13])))
    sec = two(12);
  // The index n - 1 is valid because n is at least 12 by now.
  const bool gmt = v[n - 1] == 'Z';
  return ::BIO_printf(out, "%s %2d %02d:%02d:%02d %d%s", kMonths[month - 1], two(6), two(8), two(10), sec, year,
                      gmt ? " GMT" : "") > 0
             ? 1
             : 0;
}

::ASN1_STRING* d2i_universal(::ASN1_STRING** a, const unsigned char** pp, long length, int tag) {
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  Asn1Header h;
  // The header is checked before any decoder runs, so a wrong tag, a wrong class or a constructed
  // encoding gets the bad-tag entry, and *pp stays where it was.
  if (start == nullptr || !asn1_read_header(start, length, &h) || h.constructed || h.cls != V_ASN1_UNIVERSAL ||
      h.tag != tag) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_TAG, start, start);
    return nullptr;
  }
  const unsigned char* q = start;
  // One content octet below 0x80 (a reason code, a small CRL number) is its
  // own value: stored as libcrypto's decoder stores it, without its call.
  const bool small = h.length == 1 && !h.indefinite && h.hlen == 2 && length >= 3 && (start[2] & 0x80) == 0 &&
                     (a == nullptr || *a == nullptr);
  ::ERR_set_mark();
  ::ASN1_STRING* v = nullptr;
  // Example: 0A 01 01 is an ENUMERATED of value 1 and takes this branch. A content octet of 0x80
  // or more is negative and needs the real decoder, as does a caller that passes an existing
  // object in *a to be reused.
  if (small) {
    v = ::ASN1_STRING_type_new(tag);
    // If the byte cannot be stored, the new string is freed here, as nothing else owns it yet, and
    // the null v leads to the decoding error below.
    if (v != nullptr && ::ASN1_STRING_set(v, start + 2, 1) != 1) {
      ::ASN1_STRING_free(v);
      v = nullptr;
    }
    if (v != nullptr) {
      // Three octets are consumed: tag, length and content. *a is set only once the value is
      // complete.
      q = start + 3;
      if (a != nullptr) *a = v;
    }
  } else {
    // Every tag but ENUMERATED goes to the INTEGER decoder, so callers should pass just these two
    // tags.
    v = tag == V_ASN1_ENUMERATED ? ::d2i_ASN1_ENUMERATED(a, &q, length) : ::d2i_ASN1_INTEGER(a, &q, length);
  }
  ::ERR_pop_to_mark();
  if (v == nullptr) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_DECODING_ERROR, start, start);
    return nullptr;
  }
  *pp = q;
  return v;
}

namespace {

// Folds zero and negative results into -1, so a null value and a failed encoding look the same to
// the caller. A null pp asks for the length only.
int i2d_lib(::ASN1_STRING* a, unsigned char** pp, bool enumerated) {
  if (a == nullptr) return -1;
  ::ERR_set_mark();
  const int n = enumerated ? ::i2d_ASN1_ENUMERATED(a, pp) : ::i2d_ASN1_INTEGER(a, pp);
  ::ERR_pop_to_mark();
  return n > 0 ? n : -1;
}

::ASN1_STRING* new_of(int type) {
  ::ERR_set_mark();
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(type);
  ::ERR_pop_to_mark();
  return s;
}

}  // namespace

// ---- CRLReason ----

::ASN1_ENUMERATED* REASON_CODE_new() { return new_of(V_ASN1_ENUMERATED); }
// The vorna:: qualifier matters: the argument's type lives in the global namespace, so an
// unqualified call would also find libcrypto's function of the same name.
void REASON_CODE_free(::ASN1_ENUMERATED* a) { vorna::ASN1_STRING_free(a); }

::ASN1_ENUMERATED* d2i_ASN1_ENUMERATED(::ASN1_ENUMERATED** a, const unsigned char** pp, long length) {
  return d2i_universal(a, pp, length, V_ASN1_ENUMERATED);
}
int i2d_ASN1_ENUMERATED(::ASN1_ENUMERATED* a, unsigned char** pp) { return i2d_lib(a, pp, true); }

int REASON_CODE_set(::ASN1_ENUMERATED* e, long reason) {
  if (e == nullptr) return 0;
  // The limits match the rows of crl_reasons, where 7 has no entry. A refused number leaves e
  // unchanged.
  if (reason < 0 || reason > 10 || reason == 7) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_REASON_CODE_SET, X509V3_R_EXTENSION_VALUE_ERROR);
    return 0;
  }
  ::ERR_set_mark();
  const int ok = ::ASN1_ENUMERATED_set(e, reason);
  ::ERR_pop_to_mark();
  return ok == 1 ? 1 : 0;
}

// Returns a string allocated by libcrypto that the caller must release with OPENSSL_free. With
// crl_reasons as the table, 1 gives "Key Compromise" and 7, having no row, gives "7".
char* i2s_ASN1_ENUMERATED_TABLE(const X509V3_EXT_METHOD* method, ::ASN1_ENUMERATED* e) {
  if (e == nullptr) return nullptr;
  ::ERR_set_mark();
  const long v = ::ASN1_ENUMERATED_get(e);
  char* r = nullptr;
  const auto* t = method != nullptr ? static_cast<const BIT_STRING_BITNAME*>(method->usr_data) : nullptr;
  // The end is recognised by the null lname, not by bitnum -1, so a value of -1, which is also
  // what ASN1_ENUMERATED_get returns on error, cannot match the last row.
  for (; t != nullptr && t->lname != nullptr; ++t)
    if (t->bitnum == v) break;
  if (t != nullptr && t->lname != nullptr)
    r = ::OPENSSL_strdup(t->lname);
  else
    r = ::i2s_ASN1_ENUMERATED(nullptr, e);
  ::ERR_pop_to_mark();
  return r;
}

// ---- holdInstructionCode ----

ASN1_OBJECT* HOLD_INSTRUCTION_CODE_new(const char* text) {
  if (text == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return nullptr;
  }
  ASN1_OBJECT* o = v3_txt2obj(text);
  if (o == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_GENERAL_NAME, X509V3_R_BAD_OBJECT);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
  }
  return o;
}

void HOLD_INSTRUCTION_CODE_free(ASN1_OBJECT* a) { ASN1_OBJECT_free(a); }

// On a null object or failed conversion the caller's list comes back unchanged. Otherwise use the
// returned pointer, since v3_add_value receives the address of the local one.
CONF_VALUES* i2v_hold_inst(const X509V3_EXT_METHOD*, ASN1_OBJECT* o, CONF_VALUES* list) {
  char buf[80];
  if (o == nullptr || i2t_ASN1_OBJECT(buf, sizeof buf, o) < 0) return list;
  v3_add_value(nullptr, buf, &list);
  return list;
}

namespace {
// The method row needs a constructor without arguments, and HOLD_INSTRUCTION_CODE_new takes text.
ASN1_OBJECT* object_new() { return ASN1_OBJECT_new(); }
}  // namespace

// ---- invalidityDate ----

::ASN1_GENERALIZEDTIME* INVALIDITY_DATE_new() { return new_of(V_ASN1_GENERALIZEDTIME); }
void INVALIDITY_DATE_free(::ASN1_GENERALIZEDTIME* a) { vorna::ASN1_STRING_free(a); }

// Converts the broken-down time to text first, so t is untouched if tm2gentime fails.
int INVALIDITY_DATE_set(::ASN1_GENERALIZEDTIME* t, const struct tm* when) {
  if (t == nullptr || when == nullptr) return 0;
  char buf[32];
  if (tm2gentime(when, buf) == nullptr) return 0;
  return vorna::ASN1_GENERALIZEDTIME_set_string(t, buf);
}

int i2r_invdate(const X509V3_EXT_METHOD*, ::ASN1_GENERALIZEDTIME* t, ::BIO* out, int indent) {
  ::BIO_printf(out, "%*s", indent, "");
  // The result is ignored: a malformed date shows as "Bad time value" and the extension still
  // counts as printed.
  vorna::ASN1_GENERALIZEDTIME_print(out, t);
  return 1;
}

// ---- crlNumber and deltaCRL ----

::ASN1_INTEGER* CRL_NUMBER_new() { return new_of(V_ASN1_INTEGER); }
void CRL_NUMBER_free(::ASN1_INTEGER* a) { vorna::ASN1_STRING_free(a); }
::ASN1_INTEGER* DELTA_CRL_INDICATOR_new() { return new_of(V_ASN1_INTEGER); }
void DELTA_CRL_INDICATOR_free(::ASN1_INTEGER* a) { vorna::ASN1_STRING_free(a); }

::ASN1_INTEGER* d2i_ASN1_INTEGER(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  return d2i_universal(a, pp, length, V_ASN1_INTEGER);
}
int i2d_ASN1_INTEGER(::ASN1_INTEGER* a, unsigned char** pp) { return i2d_lib(a, pp, false); }

// The bytes are read as unsigned, so 01 00 stores 256 and a leading byte of 0x80 or more does not
// make the number negative. Length 0 stores zero, though bytes must still be non-null.
int CRL_NUMBER_set(::ASN1_INTEGER* v, const unsigned char* bytes, int length) {
  if (v == nullptr || bytes == nullptr || length < 0) return 0;
  ::ERR_set_mark();
  ::BIGNUM* bn = ::BN_bin2bn(bytes, length, nullptr);
  const bool ok = bn != nullptr && ::BN_to_ASN1_INTEGER(bn, v) != nullptr;
  ::BN_free(bn);
  ::ERR_pop_to_mark();
  return ok ? 1 : 0;
}
int DELTA_CRL_INDICATOR_set(::ASN1_INTEGER* v, const unsigned char* bytes, int length) {
  return CRL_NUMBER_set(v, bytes, length);
}

int CRL_NUMBER_set_word(::ASN1_INTEGER* v, long n) {
  if (v == nullptr || n < 0) return 0;
  ::ERR_set_mark();
  const int ok = ::ASN1_INTEGER_set(v, n);
  ::ERR_pop_to_mark();
  return ok == 1 ? 1 : 0;
}
int DELTA_CRL_INDICATOR_set_word(::ASN1_INTEGER* v, long n) { return CRL_NUMBER_set_word(v, n); }

int ASN1_INTEGER_bio_print(::BIO* out, const ::ASN1_INTEGER* v) {
  if (v == nullptr) return 0;
  ::ERR_set_mark();
  ::BIGNUM* bn = ::ASN1_INTEGER_to_BN(v, nullptr);
  ::ERR_pop_to_mark();
  if (bn == nullptr) return 0;
  // Rounds bits up to whole bytes: 256 needs 9 bits, so n is 2 and the output is "01:00". Zero has
  // no bits, so n is 0 and the block below is skipped.
  const int n = (::BN_num_bits(bn) + 7) / 8;
  int ok = 0;
  if (n > 0) {
    auto* b = static_cast<unsigned char*>(::OPENSSL_malloc(static_cast<size_t>(n)));
    if (b != nullptr) {
      ::BN_bn2bin(bn, b);
      ok = 1;
      // The separator goes in front of every byte but the first, and the loop ends at the first
      // failed write.
      for (int i = 0; i < n && ok; ++i) ok = ::BIO_printf(out, i == 0 ? "%02x" : ":%02x", b[i]) > 0 ? 1 : 0;
      ::OPENSSL_free(b);
    }
  }
  ::BN_free(bn);
  return ok;
}

int i2r_crl_number(const X509V3_EXT_METHOD*, ::ASN1_INTEGER* v, ::BIO* out, int indent) {
  if (v == nullptr || out == nullptr) return 0;
  ::BIO_printf(out, "%*sCRL Number: ", indent, "");
  // The outcome of the number's own printing does not affect the return value.
  ASN1_INTEGER_bio_print(out, v);
  return 1;
}

int i2r_delta_crl_indicator(const X509V3_EXT_METHOD*, ::ASN1_INTEGER* v, ::BIO* out, int indent) {
  if (v == nullptr || out == nullptr) return 0;
  ::BIO_printf(out, "%*sBase CRL Number: ", indent, "");
  ASN1_INTEGER_bio_print(out, v);
  return 1;
}

X509V3_EXT_METHOD v3_crl_num = {88, 0, v3thunk::make<CRL_NUMBER_new>, v3thunk::release<CRL_NUMBER_free>,
                                v3thunk::d2i<d2i_ASN1_INTEGER>, v3thunk::i2d<i2d_ASN1_INTEGER>, nullptr, nullptr,
                                nullptr, nullptr, v3thunk::i2r<i2r_crl_number>, nullptr, nullptr, nullptr};

// Shares its codec with v3_crl_num; the two differ in identifier, constructor, release function
// and printed label.
X509V3_EXT_METHOD v3_delta_crl = {140, 0, v3thunk::make<DELTA_CRL_INDICATOR_new>,
                                  v3thunk::release<DELTA_CRL_INDICATOR_free>, v3thunk::d2i<d2i_ASN1_INTEGER>,
                                  v3thunk::i2d<i2d_ASN1_INTEGER>, nullptr, nullptr, nullptr, nullptr,
                                  v3thunk::i2r<i2r_delta_crl_indicator>, nullptr, nullptr, nullptr};

// crl_reasons must stay in the usr_data slot, where i2s_ASN1_ENUMERATED_TABLE looks for it;
// without it each reason would print as a number.
X509V3_EXT_METHOD v3_crl_reason = {141, 0, v3thunk::make<REASON_CODE_new>, v3thunk::release<REASON_CODE_free>,
                                   v3thunk::d2i<d2i_ASN1_ENUMERATED>, v3thunk::i2d<i2d_ASN1_ENUMERATED>,
                                   v3thunk::i2s<i2s_ASN1_ENUMERATED_TABLE>, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, crl_reasons, nullptr};

X509V3_EXT_METHOD v3_crl_invdate = {142, 0, v3thunk::make<INVALIDITY_DATE_new>,
                                    v3thunk::release<INVALIDITY_DATE_free>, v3thunk::d2i<d2i_ASN1_GENERALIZEDTIME>,
                                    v3thunk::i2d<i2d_ASN1_GENERALIZEDTIME>, nullptr, nullptr, nullptr, nullptr,
                                    v3thunk::i2r<i2r_invdate>, nullptr, nullptr, nullptr};

// Uses the i2v slot, so the object is shown as a name/value list entry instead of being written
// straight to a BIO.
X509V3_EXT_METHOD v3_crl_hold = {214, 0, v3thunk::make<object_new>, v3thunk::release<HOLD_INSTRUCTION_CODE_free>,
                                 v3thunk::d2i<d2i_ASN1_OBJECT>, v3thunk::i2d<i2d_ASN1_OBJECT>, nullptr, nullptr,
                                 v3thunk::i2v<i2v_hold_inst>, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace vorna
