// PrivateKeyUsagePeriod ::= SEQUENCE { notBefore [0] IMPLICIT
// GeneralizedTime OPTIONAL, notAfter [1] IMPLICIT GeneralizedTime OPTIONAL },
// and the NULL value of the OCSP no-check extension.
#include "certmodel/v3_pkey_period.hpp"

#include <cstdlib>

#include "certmodel/v3_bcons_thunk.hpp"
#include "certmodel/v3_crlent.hpp"
#include "core/a_time.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

::ASN1_STRING* d2i_before(::ASN1_STRING** a, const unsigned char** pp, long length) {
  // With IMPLICIT tagging the identifier octet carries only the context tag (80 for [0], 81 for
  // [1]), so the underlying type has to be handed over beside the tag number.
  return d2i_ASN1_bytes(a, pp, length, 0, V_ASN1_CONTEXT_SPECIFIC, V_ASN1_GENERALIZEDTIME);
}
::ASN1_STRING* d2i_after(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, 1, V_ASN1_CONTEXT_SPECIFIC, V_ASN1_GENERALIZEDTIME);
}

// Nulls the pointer after the free, so a field that is not read afterwards counts as absent and a
// later free does not meet the old string.
void clear(::ASN1_STRING** s) {
  vorna::ASN1_STRING_free(*s);
  *s = nullptr;
}

}  // namespace

PKEY_USAGE_PERIOD* PKEY_USAGE_PERIOD_new() {
  // Zeroed memory is a valid empty value: both times start as NULL, which the encoder and the
  // printer take as absent.
  auto* a = static_cast<PKEY_USAGE_PERIOD*>(std::calloc(1, sizeof(PKEY_USAGE_PERIOD)));
  if (a == nullptr) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_PKEY_USAGE_PERIOD, ERR_R_MALLOC_FAILURE);
  return a;
}

void PKEY_USAGE_PERIOD_free(PKEY_USAGE_PERIOD* a) {
  if (a == nullptr) return;
  vorna::ASN1_STRING_free(a->notBefore);
  vorna::ASN1_STRING_free(a->notAfter);
  std::free(a);
}

// The lambda yields the length of the members and v3thunk::seq puts the SEQUENCE around them. Each
// time present is added under its own tag, notBefore first; -1 reports a member that could not be
// encoded or added. With neither time set the sum is 0, an empty SEQUENCE body.
int i2d_PKEY_USAGE_PERIOD(PKEY_USAGE_PERIOD* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return v3thunk::seq(pp, [a](unsigned char** p) {
    int sum = 0;
    if (a->notBefore != nullptr && !v3thunk::add(&sum, i2d_ASN1_bytes(a->notBefore, p, 0, V_ASN1_CONTEXT_SPECIFIC)))
      return -1;
    if (a->notAfter != nullptr && !v3thunk::add(&sum, i2d_ASN1_bytes(a->notAfter, p, 1, V_ASN1_CONTEXT_SPECIFIC)))
      return -1;
    return sum;
  });
}

// Reads into the object at *a when there is one, else into a new one. On failure a reused object
// stays with the caller, but its former times are already gone. *a and *pp are handled only after
// f.close() has succeeded.
PKEY_USAGE_PERIOD* d2i_PKEY_USAGE_PERIOD(PKEY_USAGE_PERIOD** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKEY_USAGE_PERIOD, pp, length);
  if (!f.open()) return nullptr;
  PKEY_USAGE_PERIOD* ret = a != nullptr && *a != nullptr ? *a : PKEY_USAGE_PERIOD_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Both members are optional, so a reused object must be emptied first; otherwise a time missing
  // from this input would keep its value from an earlier decode.
  clear(&ret->notBefore);
  clear(&ret->notAfter);
  bool ok = true;
  // The tag is looked at before reading, so a missing notBefore is skipped without an error. The
  // order is fixed: for input with [1] before [0], this step is passed over, the next reads [1],
  // and the [0] element is still unread when f.close() runs.
  if (f.more() && f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(d2i_before, &ret->notBefore);
  if (ok && f.more() && f.next_is(1, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(d2i_after, &ret->notAfter);
  if (!ok || !f.close()) {
    // Frees only an object made in this call; when *a is ret, it belongs to the caller.
    if (a == nullptr || *a != ret) PKEY_USAGE_PERIOD_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

// Works in two stages: both new times are built first, and pkup is changed only when nothing can
// fail any more. A failure therefore leaves both stored times as they were, and a NULL argument
// leaves its stored time in place.
int PKEY_USAGE_PERIOD_set(PKEY_USAGE_PERIOD* pkup, const struct tm* not_before, const struct tm* not_after) {
  if (pkup == nullptr || (not_before == nullptr && not_after == nullptr)) return 0;
  // Equal times are refused as well, since the comparison must come out below zero.
  if (not_before != nullptr && not_after != nullptr && tm_comp(not_before, not_after) >= 0) return 0;
  // Turns a broken-down time into text in the local buffer and then into a new string object owned
  // by the caller. NULL stands for failure at any of the steps, and an object whose text was
  // refused is freed here.
  auto make = [](const struct tm* t) -> ::ASN1_GENERALIZEDTIME* {
    char buf[32];
    if (tm2gentime(t, buf) == nullptr) return nullptr;
    ::ASN1_GENERALIZEDTIME* g = INVALIDITY_DATE_new();
    if (g != nullptr && vorna::ASN1_GENERALIZEDTIME_set_string(g, buf) != 1) {
      vorna::ASN1_STRING_free(g);
      g = nullptr;
    }
    return g;
  };
  ::ASN1_GENERALIZEDTIME* b = not_before != nullptr ? make(not_before) : nullptr;
  ::ASN1_GENERALIZEDTIME* e = not_after != nullptr ? make(not_after) : nullptr;
  // A NULL result counts as a failure only when that time was asked for. One of the two may have
  // been built already, so both are released.
  if ((not_before != nullptr && b == nullptr) || (not_after != nullptr && e == nullptr)) {
    vorna::ASN1_STRING_free(b);
    vorna::ASN1_STRING_free(e);
    return 0;
  }
  // Ownership of the new string passes to pkup, so the string it replaces has to be freed first.
  if (b != nullptr) {
    vorna::ASN1_STRING_free(pkup->notBefore);
    pkup->notBefore = b;
  }
  if (e != nullptr) {
    vorna::ASN1_STRING_free(pkup->notAfter);
    pkup->notAfter = e;
  }
  return 1;
}

// Each time present gets its own indented line with its own line end. A value with neither time
// prints nothing and still returns 1, so the caller does not take it for a failed print.
int i2r_PKEY_USAGE_PERIOD(const X509V3_EXT_METHOD*, PKEY_USAGE_PERIOD* pkup, ::BIO* out, int indent) {
  if (pkup == nullptr) return 0;
  if (pkup->notBefore != nullptr) {
    ::BIO_printf(out, "%*sNot Before: ", indent, "");
    vorna::ASN1_GENERALIZEDTIME_print(out, pkup->notBefore);
    ::BIO_write(out, "\n", 1);
  }
  if (pkup->notAfter != nullptr) {
    ::BIO_printf(out, "%*sNot After:  ", indent, "");
    vorna::ASN1_GENERALIZEDTIME_print(out, pkup->notAfter);
    ::BIO_write(out, "\n", 1);
  }
  return 1;
}

// ---- OCSP no-check ----

ASN1_TYPE* asn1_null_new() {
  // The NULL type has no content, so the type is set with no value pointer. A failed allocation is
  // passed on without an error entry from this function.
  ASN1_TYPE* t = ASN1_TYPE_new();
  if (t != nullptr) ASN1_TYPE_set(t, V_ASN1_NULL, nullptr);
  return t;
}

void asn1_null_free(ASN1_TYPE* a) { ASN1_TYPE_free(a); }

// Gives the same value as asn1_null_new but also records an allocation failure. The method table
// at the end uses asn1_null_new.
ASN1_TYPE* OCSP_NOCHECK_new() {
  ASN1_TYPE* t = asn1_null_new();
  if (t == nullptr) VORNA_ERR(ERR_LIB_OCSP, OCSP_F_OCSP_NOCHECK_NEW, ERR_R_MALLOC_FAILURE);
  return t;
}

void OCSP_NOCHECK_free(ASN1_TYPE* a) { ASN1_TYPE_free(a); }

int i2d_asn1_null(ASN1_TYPE* a, unsigned char** pp) {
  if (a == nullptr || a->type != V_ASN1_NULL) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_ASN1_TYPE, ASN1_R_WRONG_TYPE);
    return 0;
  }
  // With no buffer this is a size query: nothing is written and 2 is still returned. With a
  // buffer, the tag and the zero length are stored and the cursor moves on by 2.
  if (pp != nullptr && *pp != nullptr) {
    (*pp)[0] = V_ASN1_NULL;
    (*pp)[1] = 0;
    *pp += 2;
  }
  return 2;
}

ASN1_TYPE* d2i_asn1_null(ASN1_TYPE** a, const unsigned char** pp, long length) {
  // Decoding moves the local cursor q, and *pp takes it over only after the type check, so a
  // rejected element leaves the caller's position unchanged.
  const unsigned char* q = pp != nullptr ? *pp : nullptr;
  ASN1_TYPE* t = q != nullptr ? d2i_ASN1_TYPE(a, &q, length) : nullptr;
  if (t == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_ASN1_TYPE, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The generic decoder accepts other types too: 02 01 05 decodes as an INTEGER and is turned away
  // only here.
  if (t->type != V_ASN1_NULL) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_ASN1_TYPE, ASN1_R_INVALID_PARAMETER);
    // When *a already is t, the caller holds it and it must not be freed here.
    if (a == nullptr || *a != t) ASN1_TYPE_free(t);
    return nullptr;
  }
  *pp = q;
  return t;
}

// Writes no line end; X509_EXTENSION_print adds one after the value.
int i2r_asn1_null(const X509V3_EXT_METHOD*, ASN1_TYPE*, ::BIO* out, int indent) {
  ::BIO_printf(out, "%*sNULL", indent, "");
  return 1;
}

// The string and name-value slots are empty, so X509V3_EXT_print goes on to the i2r slot for this
// value and for the no-check value below.
X509V3_EXT_METHOD v3_pkey_usage_period = {84,
                                          0,
                                          v3thunk::make<PKEY_USAGE_PERIOD_new>,
                                          v3thunk::release<PKEY_USAGE_PERIOD_free>,
                                          v3thunk::d2i<d2i_PKEY_USAGE_PERIOD>,
                                          v3thunk::i2d<i2d_PKEY_USAGE_PERIOD>,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          v3thunk::i2r<i2r_PKEY_USAGE_PERIOD>,
                                          nullptr,
                                          nullptr,
                                          nullptr};

X509V3_EXT_METHOD v3_ocsp_nocheck = {418, 0, v3thunk::make<asn1_null_new>, v3thunk::release<asn1_null_free>,
                                     v3thunk::d2i<d2i_asn1_null>, v3thunk::i2d<i2d_asn1_null>, nullptr, nullptr,
                                     nullptr, nullptr, v3thunk::i2r<i2r_asn1_null>, nullptr, nullptr, nullptr};

}  // namespace vorna
