// General names copied from certificates and requests, the alternative-name
// configuration readers and the three methods whose value is a name list.
#include <string>

#include "certmodel/v3_genn.hpp"
#include "certmodel/x509.hpp"
#include "certmodel/x509_req.hpp"
#include "certmodel/x509v3_lib.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

// Builds name lists from data already held in certificates and requests, and ties the list readers
// and printers into extension methods. The subject reader expands "email" with value "copy"
// through copy_email, and the issuer reader expands "issuer" with value "copy" through
// GENERAL_NAMES_copy_alt; other pairs go to v2i_GENERAL_NAME. The copying functions append to a
// list the caller owns and may leave earlier additions in it on failure, which is why both readers
// then free the whole list. The tables at the end reach the typed functions through void*
// adapters.
void copy_err(int func, int reason) { VORNA_ERR(ERR_LIB_X509V3, func, reason); }

// Appends copies of the emailAddress entries of name, in order.
bool copy_email(GENERAL_NAMES* gens, const X509_NAME* name) {
  // Each search starts after index i, so -1 begins at the first entry and passing back the last
  // hit moves on to the next. A name without such an entry adds nothing and still counts as
  // success.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_Email, i)) >= 0;) {
    const ::ASN1_STRING* v = X509_NAME_get_entry(name, i)->value;
    GENERAL_NAME* g = GENERAL_NAME_new();
    ::ASN1_STRING* email = v != nullptr ? ::ASN1_STRING_dup(v) : nullptr;
    // Both allocations are made before either is checked, so whichever succeeded is freed here and
    // both frees must accept null.
    if (g == nullptr || email == nullptr) {
      GENERAL_NAME_free(g);
      vorna::ASN1_STRING_free(email);
      copy_err(X509V3_F_COPY_EMAIL, ERR_R_MALLOC_FAILURE);
      return false;
    }
    // From here g owns email, so the failure path below frees g alone.
    g->type = GEN_EMAIL;
    g->d.ia5 = email;
    if (!stack_push(gens, g)) {
      GENERAL_NAME_free(g);
      copy_err(X509V3_F_COPY_EMAIL, ERR_R_MALLOC_FAILURE);
      return false;
    }
  }
  return true;
}

}  // namespace

int GENERAL_NAMES_copy_dn(GENERAL_NAMES* names, X509* cert, int flags) {
  if (names == nullptr || cert == nullptr || cert->cert_info == nullptr) {
    copy_err(X509V3_F_COPY_ISSUER, X509V3_R_NO_ISSUER_DETAILS);
    return 0;
  }
  // Bit 0 of flags picks the name: 1 or 3 takes the subject, 0 or 2 the issuer.
  X509_NAME* src = (flags & 1) ? cert->cert_info->subject : cert->cert_info->issuer;
  // The list must outlive the certificate on its own, so it gets a duplicate and never the
  // certificate's own name.
  X509_NAME* copy = src != nullptr ? X509_NAME_dup(src) : nullptr;
  if (copy == nullptr) {
    copy_err(X509V3_F_V2I_AUTHORITY_KEYID, X509V3_R_UNABLE_TO_GET_ISSUER_DETAILS);
    return 0;
  }
  GENERAL_NAME* g = GENERAL_NAME_new();
  if (g == nullptr) {
    // copy is not yet attached to a record, so it has to be freed separately; after the
    // assignments below, freeing g covers it.
    X509_NAME_free(copy);
    copy_err(X509V3_F_COPY_ISSUER, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  g->type = GEN_DIRNAME;
  g->d.dirn = copy;
  if (!stack_push(names, g)) {
    GENERAL_NAME_free(g);
    copy_err(X509V3_F_COPY_ISSUER, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

int GENERAL_NAMES_copy_alt(GENERAL_NAMES* names, X509* cert, int flags) {
  if (names == nullptr || cert == nullptr) {
    copy_err(X509V3_F_COPY_ISSUER, X509V3_R_NO_ISSUER_DETAILS);
    return 0;
  }
  // Searching from -1 finds the first matching extension, and later ones of the same kind are not
  // read.
  const int i = X509_get_ext_by_NID(cert, (flags & 1) ? NID_subjectAltName : NID_issuerAltName, -1);
  // A certificate without the extension is not an error: nothing is added and the result is 1. An
  // extension that is present but cannot be decoded does fail.
  if (i < 0) return 1;
  X509_EXTENSION* ext = X509_get_ext(cert, i);
  auto* alt = ext != nullptr ? static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)) : nullptr;
  if (alt == nullptr) {
    copy_err(X509V3_F_COPY_ISSUER, X509V3_R_ISSUER_DECODE_ERROR);
    return 0;
  }
  // The decoded list is private to this call, so its names are moved, not duplicated. Taking them
  // from the front keeps their order, and each has one owner at a time.
  while (stack_num(alt) > 0) {
    GENERAL_NAME* g = stack_delete(alt, 0);
    if (!stack_push(names, g)) {
      // g has left alt and did not enter names, so neither list would free it. Names moved earlier
      // stay in names.
      GENERAL_NAME_free(g);
      GENERAL_NAMES_free(alt);
      copy_err(X509V3_F_COPY_ISSUER, ERR_R_MALLOC_FAILURE);
      return 0;
    }
  }
  // alt is empty by now, so this releases only the list itself.
  GENERAL_NAMES_free(alt);
  return 1;
}

GENERAL_NAMES* v2i_subject_alt(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, CONF_VALUES* nval) {
  GENERAL_NAMES* gens = GENERAL_NAMES_new();
  if (gens == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_GENERAL_NAMES, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  for (int i = 0, n = conf_num(nval); i < n; ++i) {
    ::CONF_VALUE* cnf = conf_value(nval, i);
    // The value must be exactly "copy" in lower case. Anything else, such as "Copy", goes on to
    // v2i_GENERAL_NAME and is stored as a literal address.
    if (v3_name_cmp(cnf->name, "email") && cnf->value != nullptr && std::string(cnf->value) == "copy") {
      // With CTX_TEST the pair is accepted and adds nothing, so a configuration can be checked
      // without a certificate at hand. The comparison is for equality, so flags holding further
      // bits do not match.
      if (ctx != nullptr && ctx->flags == CTX_TEST) continue;
      const X509_NAME* subject = nullptr;
      // The certificate comes before the request. The request is consulted only when there is no
      // certificate body, not when the certificate's subject is null.
      if (ctx != nullptr && ctx->subject_cert != nullptr && ctx->subject_cert->cert_info != nullptr)
        subject = ctx->subject_cert->cert_info->subject;
      else if (ctx != nullptr && ctx->subject_req != nullptr && ctx->subject_req->req_info != nullptr)
        subject = ctx->subject_req->req_info->subject;
      if (subject == nullptr) {
        copy_err(X509V3_F_COPY_EMAIL, X509V3_R_NO_SUBJECT_DETAILS);
        GENERAL_NAMES_free(gens);
        return nullptr;
      }
      if (!copy_email(gens, subject)) {
        GENERAL_NAMES_free(gens);
        return nullptr;
      }
      continue;
    }
    GENERAL_NAME* g = v2i_GENERAL_NAME(method, ctx, cnf);
    // g is null here when the pair was refused, and still ours when the push failed; one free
    // serves both cases.
    if (g == nullptr || !stack_push(gens, g)) {
      GENERAL_NAME_free(g);
      GENERAL_NAMES_free(gens);
      return nullptr;
    }
  }
  return gens;
}

GENERAL_NAMES* v2i_issuer_alt(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, CONF_VALUES* nval) {
  GENERAL_NAMES* gens = GENERAL_NAMES_new();
  if (gens == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_GENERAL_NAMES, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  for (int i = 0, n = conf_num(nval); i < n; ++i) {
    ::CONF_VALUE* cnf = conf_value(nval, i);
    if (v3_name_cmp(cnf->name, "issuer") && cnf->value != nullptr && std::string(cnf->value) == "copy") {
      if (ctx != nullptr && ctx->flags == CTX_TEST) continue;
      // A missing issuer certificate is an error, unlike an issuer certificate without alternative
      // names, which adds nothing.
      if (ctx == nullptr || ctx->issuer_cert == nullptr) {
        copy_err(X509V3_F_COPY_ISSUER, X509V3_R_NO_ISSUER_DETAILS);
        GENERAL_NAMES_free(gens);
        return nullptr;
      }
      // The 1 selects the issuer certificate's subjectAltName: the names the issuer gives for
      // itself become the issuer names of the new certificate.
      if (!GENERAL_NAMES_copy_alt(gens, ctx->issuer_cert, 1)) {
        GENERAL_NAMES_free(gens);
        return nullptr;
      }
      continue;
    }
    GENERAL_NAME* g = v2i_GENERAL_NAME(method, ctx, cnf);
    if (g == nullptr || !stack_push(gens, g)) {
      GENERAL_NAME_free(g);
      GENERAL_NAMES_free(gens);
      return nullptr;
    }
  }
  return gens;
}

namespace {

// The method slots work on void*, so these adapters restore the list type; calling the typed
// functions through cast function pointers would be undefined behaviour.
void* gens_new() { return GENERAL_NAMES_new(); }
void gens_free(void* v) { GENERAL_NAMES_free(static_cast<GENERAL_NAMES*>(v)); }
void* gens_d2i(void** a, const unsigned char** pp, long length) {
  return d2i_GENERAL_NAMES(reinterpret_cast<GENERAL_NAMES**>(a), pp, length);
}
int gens_i2d(void* v, unsigned char** pp) { return i2d_GENERAL_NAMES(static_cast<GENERAL_NAMES*>(v), pp); }
CONF_VALUES* gens_i2v(const X509V3_EXT_METHOD* m, void* v, CONF_VALUES* l) {
  return i2v_GENERAL_NAMES(m, static_cast<GENERAL_NAMES*>(v), l);
}
void* subject_v2i(const X509V3_EXT_METHOD* m, X509V3_CTX* c, CONF_VALUES* l) { return v2i_subject_alt(m, c, l); }
void* issuer_v2i(const X509V3_EXT_METHOD* m, X509V3_CTX* c, CONF_VALUES* l) { return v2i_issuer_alt(m, c, l); }

// The methods differ only in nid and in the reader of configuration pairs; printing and the codec
// are shared. The slots left null offer no other text form.
constexpr X509V3_EXT_METHOD alt_method(int nid, X509V3_EXT_V2I v2i) {
  return {nid, X509V3_EXT_MULTILINE, gens_new, gens_free, gens_d2i, gens_i2d, nullptr, nullptr,
          gens_i2v, v2i, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace

// The row with nid -1 ends the table, so a new method must go before it.
X509V3_EXT_METHOD v3_alt[3] = {alt_method(NID_subjectAltName, subject_v2i), alt_method(NID_issuerAltName, issuer_v2i),
                               {-1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr}};
// Sharing issuer_v2i means that "issuer" with value "copy" works for this extension too.
X509V3_EXT_METHOD v3_crl_certissuer = alt_method(NID_certificateIssuer, issuer_v2i);

}  // namespace vorna
