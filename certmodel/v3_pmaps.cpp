// policyMappings: SEQUENCE OF SEQUENCE { issuerDomainPolicy,
// subjectDomainPolicy }, both OBJECT IDENTIFIERs.
#include <cstdlib>

#include "certmodel/v3_bcons_thunk.hpp"
#include "certmodel/v3_cpols.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"

namespace vorna {

POLICY_MAPPING* POLICY_MAPPING_new() {
  // Zeroed so that a mapping with one identifier or none can go to POLICY_MAPPING_free, as happens
  // when decoding or adding stops halfway.
  auto* a = static_cast<POLICY_MAPPING*>(std::calloc(1, sizeof(POLICY_MAPPING)));
  if (a == nullptr) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_POLICY_MAPPING, ERR_R_MALLOC_FAILURE);
  return a;
}

void POLICY_MAPPING_free(POLICY_MAPPING* a) {
  if (a == nullptr) return;
  ASN1_OBJECT_free(a->issuerDomainPolicy);
  ASN1_OBJECT_free(a->subjectDomainPolicy);
  std::free(a);
}

// Both identifiers are mandatory, unlike the optional times of a usage period. A mapping lacking
// either one makes the lambda return -1 instead of encoding a shorter SEQUENCE.
int i2d_POLICY_MAPPING(POLICY_MAPPING* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return v3thunk::seq(pp, [a](unsigned char** p) {
    int sum = 0;
    // The order of the tests matters: both pointers are checked before anything is encoded, and
    // the issuer's identifier is added before the subject's, as the SEQUENCE requires.
    if (a->issuerDomainPolicy == nullptr || a->subjectDomainPolicy == nullptr ||
        !v3thunk::add(&sum, i2d_ASN1_OBJECT(a->issuerDomainPolicy, p)) ||
        !v3thunk::add(&sum, i2d_ASN1_OBJECT(a->subjectDomainPolicy, p)))
      return -1;
    return sum;
  });
}

// Fills the object at *a if there is one, else a new one. If reading fails partway, a reused
// object stays with the caller and may already hold a new issuer identifier beside its earlier
// subject identifier.
POLICY_MAPPING* d2i_POLICY_MAPPING(POLICY_MAPPING** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_POLICY_MAPPING, pp, length);
  if (!f.open()) return nullptr;
  POLICY_MAPPING* ret = a != nullptr && *a != nullptr ? *a : POLICY_MAPPING_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Both members carry the same OBJECT IDENTIFIER tag, so position alone tells them apart. The
  // short circuit keeps the second read from running after a failed first one.
  const bool ok = f.member(d2i_ASN1_OBJECT, &ret->issuerDomainPolicy) &&
                  f.member(d2i_ASN1_OBJECT, &ret->subjectDomainPolicy);
  if (!ok || !f.close()) {
    // Only a mapping allocated by this call is freed; one supplied through a remains the caller's.
    if (a == nullptr || *a != ret) POLICY_MAPPING_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

POLICY_MAPPINGS* POLICY_MAPPINGS_new() { return stack_new<POLICY_MAPPING>(); }
// Releases the mappings together with the stack, so a mapping taken from the list must not be used
// afterwards.
void POLICY_MAPPINGS_free(POLICY_MAPPINGS* a) { stack_pop_free(a, POLICY_MAPPING_free); }

int i2d_POLICY_MAPPINGS(POLICY_MAPPINGS* a, unsigned char** pp) {
  // The shared helper serves SET OF and SEQUENCE OF alike; the tag given here makes the outer
  // element 30 rather than 31. The decoder has to pass the same tag.
  return i2d_ASN1_SET(a, pp, i2d_POLICY_MAPPING, V_ASN1_SEQUENCE);
}

POLICY_MAPPINGS* d2i_POLICY_MAPPINGS(POLICY_MAPPINGS** a, const unsigned char** pp, long length) {
  // POLICY_MAPPING_free goes along so that the helper can dispose of list elements it has read.
  return d2i_ASN1_SET(a, pp, length, d2i_POLICY_MAPPING, POLICY_MAPPING_free, V_ASN1_SEQUENCE);
}

// Builds a complete mapping from the two texts before touching the list, so a failure adds nothing
// to maps. After success the list owns the mapping. Every failure ends with the same general error
// entry.
int POLICY_MAPPINGS_add(POLICY_MAPPINGS* maps, const char* issuer_policy, const char* subject_policy) {
  if (maps == nullptr || issuer_policy == nullptr || subject_policy == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  POLICY_MAPPING* m = POLICY_MAPPING_new();
  if (m == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  m->issuerDomainPolicy = v3_txt2obj(issuer_policy);
  m->subjectDomainPolicy = v3_txt2obj(subject_policy);
  // Both texts are converted before this check, so one identifier may exist while the other is
  // NULL; freeing the mapping covers either case. Two entries are recorded, the precise cause
  // first and the general one last.
  if (m->issuerDomainPolicy == nullptr || m->subjectDomainPolicy == nullptr) {
    POLICY_MAPPING_free(m);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_POLICY_MAPPINGS_ADD, X509V3_R_BAD_OBJECT);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  // A failed push has not handed the mapping over, so it is still owned here and must be freed.
  if (!stack_push(maps, m)) {
    POLICY_MAPPING_free(m);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  return 1;
}

int i2r_polmaps(const X509V3_EXT_METHOD*, POLICY_MAPPINGS* maps, ::BIO* out, int indent) {
  const int n = stack_num(maps);
  for (int i = 0; i < n; ++i) {
    POLICY_MAPPING* m = stack_value(maps, i);
    // Numbers count from 1 and appear only when there is something to tell apart: two mappings
    // print [1] and [2], a single one has no number line.
    if (n >= 2) ::BIO_printf(out, "%*s[%i]\n", indent, "", i + 1);
    ::BIO_printf(out, "%*sIssuer Domain Policy:  ", indent, "");
    i2a_ASN1_OBJECT(out, m->issuerDomainPolicy);
    ::BIO_printf(out, "\n%*sSubject Domain Policy: ", indent, "");
    i2a_ASN1_OBJECT(out, m->subjectDomainPolicy);
    ::BIO_puts(out, "\n");
  }
  return 1;
}

// Only the i2r slot is filled for output, so the printed text comes straight from the decoded list
// and not through name-value pairs.
X509V3_EXT_METHOD v3_policy_mappings = {202,
                                        0,
                                        v3thunk::make<POLICY_MAPPINGS_new>,
                                        v3thunk::release<POLICY_MAPPINGS_free>,
                                        v3thunk::d2i<d2i_POLICY_MAPPINGS>,
                                        v3thunk::i2d<i2d_POLICY_MAPPINGS>,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        v3thunk::i2r<i2r_polmaps>,
                                        nullptr,
                                        nullptr,
                                        nullptr};

}  // namespace vorna
