// Issuer matching by name and key identifier, for chain building and CRL
// selection: the authority key identifier of the issued object against the
// subject key identifier, issuer name and serial of the candidate.
#include <cstring>

#include "certmodel/v3_akey.hpp"
#include "certmodel/v3ext_list.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/obj_mac.hpp"

namespace vorna {

namespace {

// Frees the parsed list on every return path. The pointers that akid_of and skid_of return point
// into that list, so they must not outlive the holder.
struct ListHold {
  V3EXTS* list;
  ~ListHold() { V3EXTS_free(list); }
};

const AUTHORITY_KEYID* akid_of(const V3EXTS* list) {
  const V3EXT* e = V3EXT_get_v3ext_by_NID(list, NID_authorityKeyIdentifier);
  if (e == nullptr || e->value == nullptr) e = V3EXT_get_v3ext_by_NID(list, NID_authorityKeyIdentifier_deprecated);
  return e != nullptr ? static_cast<const AUTHORITY_KEYID*>(e->value) : nullptr;
}

const ::ASN1_STRING* skid_of(const V3EXTS* list) {
  const V3EXT* e = V3EXT_get_v3ext_by_NID(list, NID_subjectKeyIdentifier);
  return e != nullptr ? static_cast<const ::ASN1_STRING*>(e->value) : nullptr;
}

// Compares length and content but not the string type. The serial checks use ASN1_STRING_cmp
// instead, where a negative INTEGER differs from a positive one with the same bytes.
bool same_bytes(const ::ASN1_STRING* a, const ::ASN1_STRING* b) {
  return a->length == b->length && (a->length == 0 || std::memcmp(a->data, b->data, static_cast<size_t>(a->length)) == 0);
}

}  // namespace

// Returns 0 when x can be the issuer, 1 otherwise. The name must match first; the authority key
// identifier in exts can then only narrow that match, so without one the name alone decides.
int X509_name_keyid_cmp(const X509* x, const X509_NAME* name, const X509_EXTENSIONS* exts) {
  if (x == nullptr || x->cert_info == nullptr) return 1;
  if (X509_NAME_cmp(x->cert_info->subject, name) != 0) return 1;
  if (exts == nullptr || stack_num(exts) == 0) return 0;
  ListHold issued{V3EXT_EXTENSIONS_parse(exts)};
  if (issued.list == nullptr) return 1;
  const AUTHORITY_KEYID* akid = akid_of(issued.list);
  if (akid == nullptr) return 0;
  if (akid->keyid == nullptr) {
    const ::ASN1_STRING* serial = x->cert_info->serialNumber;
    if (akid->serial != nullptr && serial != nullptr && ::ASN1_STRING_cmp(akid->serial, serial) != 0) return 1;
    if (akid->issuer == nullptr || stack_num(akid->issuer) == 0) return 0;
    // The identifier's issuer names who issued x, so it is compared with x's issuer field, not its
    // subject. One equal directory name is enough; other kinds of name are passed over.
    for (int i = 0, n = stack_num(akid->issuer); i < n; ++i) {
      const GENERAL_NAME* g = stack_value(akid->issuer, i);
      if (g != nullptr && g->type == GEN_DIRNAME && X509_NAME_cmp(g->d.dirn, x->cert_info->issuer) == 0) return 0;
    }
    return 1;
  }
  // The issued object names a key here, so a candidate that cannot show an equal subject key
  // identifier is refused although its name matched.
  if (x->cert_info->extensions == nullptr) return 1;
  ListHold own{V3EXT_EXTENSIONS_parse(x->cert_info->extensions)};
  const ::ASN1_STRING* skid = own.list != nullptr ? skid_of(own.list) : nullptr;
  if (skid == nullptr || skid->length != akid->keyid->length) return 1;
  return same_bytes(skid, akid->keyid) ? 0 : 1;
}

int X509_CRL_name_keyid_cmp(const X509_CRL* crl, const X509* x) {
  if (crl == nullptr || crl->crl == nullptr || x == nullptr || x->cert_info == nullptr) return 1;
  if (X509_NAME_cmp(crl->crl->issuer, x->cert_info->issuer) != 0) return 1;
  if (x->cert_info->extensions == nullptr || crl->crl->extensions == nullptr) return 0;
  ListHold own{V3EXT_EXTENSIONS_parse(x->cert_info->extensions)};
  ListHold theirs{V3EXT_EXTENSIONS_parse(crl->crl->extensions)};
  // A list that does not parse cannot show the match.
  if (own.list == nullptr || theirs.list == nullptr) return 1;
  const bool self_issued = X509_NAME_cmp(x->cert_info->subject, x->cert_info->issuer) == 0;
  const AUTHORITY_KEYID* crl_akid = akid_of(theirs.list);
  // In a self-issued certificate subject and issuer are one name, so its own key identifier is
  // compared with the one the CRL gives for its signing key. Otherwise both objects identify their
  // issuer's key, and those two identifiers are compared.
  if (self_issued) {
    const ::ASN1_STRING* skid = skid_of(own.list);
    if (skid == nullptr || crl_akid == nullptr || crl_akid->keyid == nullptr) return 0;
    return same_bytes(skid, crl_akid->keyid) ? 0 : 1;
  }
  const AUTHORITY_KEYID* cert_akid = akid_of(own.list);
  if (cert_akid == nullptr || crl_akid == nullptr) return 0;
  if (cert_akid->keyid != nullptr && crl_akid->keyid != nullptr && !same_bytes(cert_akid->keyid, crl_akid->keyid))
    return 1;
  // A serial missing on either side leaves the match standing.
  if (cert_akid->serial == nullptr || crl_akid->serial == nullptr) return 0;
  return ::ASN1_STRING_cmp(cert_akid->serial, crl_akid->serial) == 0 ? 0 : 1;
}

}  // namespace vorna
