// Authority and subject key identifiers filled from certificates, requests
// and CRMF templates, their configuration texts and the registered methods.
#include <cstdlib>
#include <cstring>
#include <string>

#include "certmodel/crmf_template.hpp"
#include "certmodel/v3_akey.hpp"
#include "certmodel/v3ext_list.hpp"
#include "certmodel/x509_req.hpp"
#include "certmodel/x509v3_lib.hpp"
#include "core/err.hpp"
#include "publickey/evp.hpp"

namespace vorna {

namespace {

void akid_err(int reason) { VORNA_ERR(ERR_LIB_X509V3, X509V3_F_AUTHORITY_KEYID_SET, reason); }

// The issuer certificate's subjectKeyIdentifier, decoded, or NULL.
::ASN1_STRING* issuer_keyid(X509* issuer) {
  // Starting from -1 makes the search begin at the first extension.
  const int i = X509_get_ext_by_NID(issuer, NID_subjectKeyIdentifier, -1);
  if (i < 0) return nullptr;
  // The decoded value belongs to the caller. The cast relies on the method registered for this NID
  // producing an ASN1_STRING, as v3_skey_id below does.
  return static_cast<::ASN1_STRING*>(X509V3_EXT_d2i(X509_get_ext(issuer, i)));
}

// This and the next two helpers follow a chain of pointers that may break at any step and return
// NULL if it does. The result still belongs to the structure it came from and must not be freed.
const ::ASN1_STRING* cert_key_bits(const X509* x) {
  return x != nullptr && x->cert_info != nullptr && x->cert_info->key != nullptr ? x->cert_info->key->public_key
                                                                                   : nullptr;
}
const ::ASN1_STRING* req_key_bits(const X509_REQ* r) {
  return r != nullptr && r->req_info != nullptr && r->req_info->pubkey != nullptr ? r->req_info->pubkey->public_key
                                                                                   : nullptr;
}
const ::ASN1_STRING* crmf_key_bits(const CRMF_CERT_TEMPLATE* t) {
  return t != nullptr && t->publicKey != nullptr ? t->publicKey->public_key : nullptr;
}

bool has_bits(const ::ASN1_STRING* s) { return s != nullptr && s->data != nullptr && s->length > 0; }

}  // namespace

int AUTHORITY_KEYID_set(AUTHORITY_KEYID* akid, X509* issuer, int flags) {
  if (akid == nullptr) {
    akid_err(X509V3_R_NO_ISSUER_CERTIFICATE);
    akid_err(X509V3_R_FAILED);
    return 0;
  }
  // The flags are stored before anything is looked up, so they change even when the call fails
  // later.
  akid->flags = flags;
  if (issuer == nullptr) {
    // Without an issuer the request is recorded for later: flags 3 are stored as 3 | 8 = 11.
    // Identifiers already in the value are left alone.
    akid->flags = flags | AKID_DEFERRED;
    return 1;
  }
  ::ASN1_STRING* keyid = nullptr;
  GENERAL_NAMES* names = nullptr;
  ::ASN1_STRING* serial = nullptr;
  // Captures the three locals by reference, so it releases whatever has been built by the time it
  // runs. It queues the specific reason first and the general one after it.
  auto fail = [&](int reason) {
    akid_err(reason);
    akid_err(X509V3_R_FAILED);
    vorna::ASN1_STRING_free(keyid);
    GENERAL_NAMES_free(names);
    vorna::ASN1_STRING_free(serial);
    return 0;
  };
  if (flags & AKID_KEYID) {
    if ((keyid = issuer_keyid(issuer)) == nullptr) return fail(X509V3_R_UNABLE_TO_GET_ISSUER_KEYID);
  }
  if (flags & AKID_ISSUER) {
    if ((names = GENERAL_NAMES_new()) == nullptr) return fail(ERR_R_MALLOC_FAILURE);
    if (!GENERAL_NAMES_copy_dn(names, issuer, 0)) return fail(X509V3_R_UNABLE_TO_GET_ISSUER_DETAILS);
    // The serial is the issuer certificate's own.
    const ::ASN1_STRING* sn = issuer->cert_info != nullptr ? issuer->cert_info->serialNumber : nullptr;
    if (sn == nullptr || (serial = ::ASN1_STRING_dup(sn)) == nullptr) return fail(X509V3_R_UNABLE_TO_GET_ISSUER_DETAILS);
    // The alternative names are appended to the same list, and this is tested inside the issuer
    // branch: flags 5 (1 + 4) therefore give a key identifier and no names.
    if ((flags & AKID_ISSUER_ALT) && !GENERAL_NAMES_copy_alt(names, issuer, 0))
      return fail(X509V3_R_UNABLE_TO_GET_ISSUER_DETAILS);
  }
  // Nothing can fail any more, so the old identifiers are replaced now and not earlier. Those the
  // flags did not ask for become NULL: with flags 1, a previous issuer and serial are dropped.
  vorna::ASN1_STRING_free(akid->keyid);
  GENERAL_NAMES_free(akid->issuer);
  vorna::ASN1_STRING_free(akid->serial);
  akid->keyid = keyid;
  akid->issuer = names;
  akid->serial = serial;
  return 1;
}

AUTHORITY_KEYID* v2i_AUTHORITY_KEYID(const X509V3_EXT_METHOD*, X509V3_CTX* ctx, CONF_VALUES* values) {
  auto err = [](int reason) { VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_AUTHORITY_KEYID, reason); };
  int keyid = 0;
  int issuer = 0;
  for (int i = 0, n = conf_num(values); i < n; ++i) {
    const ::CONF_VALUE* cnf = conf_value(values, i);
    // Each option ends up at 0 (not given), 1 (given) or 2 (given as "always"). Another value than
    // "always" counts as 1, and when a name is repeated the last entry decides.
    const int level = cnf->value != nullptr && std::strcmp(cnf->value, "always") == 0 ? 2 : 1;
    if (cnf->name != nullptr && std::strcmp(cnf->name, "keyid") == 0) {
      keyid = level;
    } else if (cnf->name != nullptr && std::strcmp(cnf->name, "issuer") == 0) {
      issuer = level;
    } else {
      err(X509V3_R_UNKNOWN_OPTION);
      ERR_add_error_data(2, "name=", cnf->name != nullptr ? cnf->name : "");
      return nullptr;
    }
  }
  // A missing issuer certificate is accepted in test mode alone, where the options have been
  // checked by now and an empty value is returned.
  if (ctx == nullptr || (ctx->issuer_cert == nullptr && ctx->flags != CTX_TEST)) {
    err(X509V3_R_NO_ISSUER_CERTIFICATE);
    return nullptr;
  }
  if (ctx->issuer_cert == nullptr) return AUTHORITY_KEYID_new();
  X509* cert = ctx->issuer_cert;
  ::ASN1_STRING* ikeyid = keyid != 0 ? issuer_keyid(cert) : nullptr;
  // At level 1 a missing key identifier is tolerated and may be made up for by the issuer name
  // below; at level 2 it is an error.
  if (keyid == 2 && ikeyid == nullptr) {
    err(X509V3_R_UNABLE_TO_GET_ISSUER_KEYID);
    return nullptr;
  }
  X509_NAME* isname = nullptr;
  ::ASN1_STRING* serial = nullptr;
  // The issuer and serial are a fallback unless "always" is given. With keyid and issuer both at
  // level 1, a certificate that has a key identifier yields that alone, and one without it yields
  // issuer and serial. With issuer at level 2 both appear.
  if ((issuer != 0 && ikeyid == nullptr) || issuer == 2) {
    // The name is the issuer field of the issuer's certificate, not its subject: together with the
    // serial taken next it points at that one certificate.
    isname = cert->cert_info != nullptr && cert->cert_info->issuer != nullptr ? X509_NAME_dup(cert->cert_info->issuer)
                                                                              : nullptr;
    serial = cert->cert_info != nullptr && cert->cert_info->serialNumber != nullptr
                 ? ::ASN1_STRING_dup(cert->cert_info->serialNumber)
                 : nullptr;
    // Name and serial are used as a pair, so if either is missing both are given up.
    if (isname == nullptr || serial == nullptr) {
      X509_NAME_free(isname);
      vorna::ASN1_STRING_free(serial);
      vorna::ASN1_STRING_free(ikeyid);
      err(X509V3_R_UNABLE_TO_GET_ISSUER_DETAILS);
      return nullptr;
    }
  }
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  GENERAL_NAMES* gens = isname != nullptr ? GENERAL_NAMES_new() : nullptr;
  GENERAL_NAME* g = isname != nullptr ? GENERAL_NAME_new() : nullptr;
  // The push comes last in the condition, so on every way into this block g is not yet in the list
  // and freeing both does not release it twice.
  if (akid == nullptr || (isname != nullptr && (gens == nullptr || g == nullptr || !stack_push(gens, g)))) {
    AUTHORITY_KEYID_free(akid);
    GENERAL_NAMES_free(gens);
    GENERAL_NAME_free(g);
    X509_NAME_free(isname);
    vorna::ASN1_STRING_free(serial);
    vorna::ASN1_STRING_free(ikeyid);
    err(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The name is attached after the last step that can fail. Until then g does not own it, and the
  // block above frees it separately.
  if (g != nullptr) {
    g->type = GEN_DIRNAME;
    g->d.dirn = isname;
  }
  // The new value takes over the list, the serial and the key identifier, so there is nothing left
  // to release here.
  akid->issuer = gens;
  akid->serial = serial;
  akid->keyid = ikeyid;
  akid->flags = 0;
  return akid;
}

CONF_VALUES* i2v_AUTHORITY_KEYID(const X509V3_EXT_METHOD* method, AUTHORITY_KEYID* akid, CONF_VALUES* ret) {
  if (akid == nullptr) return ret;
  // Captures ret by reference because adding to an empty list creates it and the new pointer must
  // reach the return statement. If the hex text cannot be made, an empty value is added under the
  // name.
  auto add_hex = [&](const char* name, const ::ASN1_STRING* s) {
    char* t = hex_to_string(s->data, s->length);
    ::ERR_set_mark();
    ::X509V3_add_value(name, t != nullptr ? t : "", &ret);
    ::ERR_pop_to_mark();
    ::OPENSSL_free(t);
  };
  if (akid->keyid != nullptr) add_hex("keyid", akid->keyid);
  if (akid->issuer != nullptr) ret = i2v_GENERAL_NAMES(method, akid->issuer, ret);
  if (akid->serial != nullptr) add_hex("serial", akid->serial);
  return ret;
}

::ASN1_STRING* SUBJECT_KEYID_new() { return ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING); }

void SUBJECT_KEYID_free(::ASN1_STRING* a) { vorna::ASN1_STRING_free(a); }

char* i2s_ASN1_OCTET_STRING(const X509V3_EXT_METHOD*, ::ASN1_STRING* oct) {
  if (oct == nullptr) return nullptr;
  return hex_to_string(oct->data, oct->length);
}

::ASN1_STRING* s2i_ASN1_OCTET_STRING(const X509V3_EXT_METHOD*, X509V3_CTX*, const char* str) {
  long len = 0;
  // The length is set by the parser, so the bytes are handled by count and may include zeros.
  unsigned char* b = string_to_hex(str, &len);
  ::ASN1_STRING* oct = b != nullptr ? SUBJECT_KEYID_new() : nullptr;
  // One test covers bad hex, a failed allocation and a failed copy, all reported with the same
  // reason. The parsed bytes are released on either path.
  if (oct == nullptr || ::ASN1_STRING_set(oct, b, static_cast<int>(len)) == 0) {
    vorna::ASN1_STRING_free(oct);
    oct = nullptr;
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_S2I_ASN1_OCTET_STRING, ERR_R_INTERNAL_ERROR);
  }
  ::OPENSSL_free(b);
  return oct;
}

::ASN1_STRING* s2i_skey_id(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, const char* str) {
  // Just the exact word "hash" asks for a digest; any other text, NULL included, goes to the hex
  // parser.
  if (str == nullptr || std::strcmp(str, "hash") != 0) return s2i_ASN1_OCTET_STRING(method, ctx, str);
  if (ctx != nullptr && ctx->flags == CTX_TEST) return SUBJECT_KEYID_new();
  const ::ASN1_STRING* bits = nullptr;
  // A request takes precedence, and when one is present the certificate is not consulted, even if
  // the request has no key.
  if (ctx != nullptr) bits = ctx->subject_req != nullptr ? req_key_bits(ctx->subject_req) : cert_key_bits(ctx->subject_cert);
  if (!has_bits(bits)) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_S2I_SKEY_ID, X509V3_R_NO_PUBLIC_KEY);
    return nullptr;
  }
  unsigned char md[32];
  int n = 0;
  ::ASN1_STRING* oct = nullptr;
  // oct stays NULL when the digest or the allocation fails, and that NULL is returned. The error
  // below is queued when copying the digest fails.
  if (V3EXT_get_keyid(KEYID_SHA1, bits->data, bits->length, md, &n) == 1 && (oct = SUBJECT_KEYID_new()) != nullptr &&
      ::ASN1_STRING_set(oct, md, n) == 0) {
    vorna::ASN1_STRING_free(oct);
    oct = nullptr;
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_S2I_SKEY_ID, ERR_R_MALLOC_FAILURE);
  }
  return oct;
}

int a2i_SUBJECT_KEYID(const X509V3_EXT_METHOD*, ::ASN1_STRING* ski, X509V3_CTX* ctx) {
  auto fail = [](int reason) {
    // Reason 0 stands for no specific reason and queues the general entry alone.
    if (reason != 0) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_A2I_SUBJECT_KEYID, reason);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_A2I_SUBJECT_KEYID, X509V3_R_FAILED);
    return 0;
  };
  if (ski == nullptr) return fail(ERR_R_PASSED_NULL_PARAMETER);
  // An identifier that is already there is kept, so this can be called on a finished value without
  // changing it.
  if (ski->length > 0) return 1;
  const ::ASN1_STRING* bits = nullptr;
  if (ctx != nullptr) {
    // A named source is binding: if it has no key, the others are not tried. The default case uses
    // the same order as "hash", the request before the certificate.
    switch (ctx->keyid_src) {
      case KEYID_SRC_CERT:
        bits = cert_key_bits(ctx->subject_cert);
        break;
      case KEYID_SRC_REQ:
        bits = req_key_bits(ctx->subject_req);
        break;
      case KEYID_SRC_CRMF:
        bits = crmf_key_bits(ctx->crmf_template);
        break;
      default:
        bits = ctx->subject_req != nullptr ? req_key_bits(ctx->subject_req) : cert_key_bits(ctx->subject_cert);
        break;
    }
  }
  if (!has_bits(bits)) return fail(X509V3_R_NO_PUBLIC_KEY);
  // The method pushed with the entry; without one in the list (CRL lists, no
  // list at all) SHA-1.
  const V3EXT* entry = V3EXT_get_v3ext_by_NID(ctx->list, NID_subjectKeyIdentifier);
  const int method = entry != nullptr ? static_cast<int>(entry->flags) : KEYID_SHA1;
  unsigned char md[32];
  int n = 0;
  // The digest goes to a local buffer first, so ski is untouched unless a digest was made.
  if (V3EXT_get_keyid(method, bits->data, bits->length, md, &n) != 1) return fail(0);
  if (::ASN1_STRING_set(ski, md, n) == 0) return fail(ERR_R_INVALID_PARAMETER);
  return 1;
}

namespace {

// The method tables work with void pointers, so these wrappers restore the real types. Each cast
// is valid as long as a table's functions all agree on one value type.
void* akid_new() { return AUTHORITY_KEYID_new(); }
void akid_free(void* v) { AUTHORITY_KEYID_free(static_cast<AUTHORITY_KEYID*>(v)); }
void* akid_d2i(void** a, const unsigned char** pp, long l) {
  return d2i_AUTHORITY_KEYID(reinterpret_cast<AUTHORITY_KEYID**>(a), pp, l);
}
int akid_i2d(void* v, unsigned char** pp) { return i2d_AUTHORITY_KEYID(static_cast<AUTHORITY_KEYID*>(v), pp); }
void* akid_old_d2i(void** a, const unsigned char** pp, long l) {
  return d2i_AUTHORITY_KEYID_old(reinterpret_cast<AUTHORITY_KEYID**>(a), pp, l);
}
int akid_old_i2d(void* v, unsigned char** pp) { return i2d_AUTHORITY_KEYID_old(static_cast<AUTHORITY_KEYID*>(v), pp); }
CONF_VALUES* akid_i2v(const X509V3_EXT_METHOD* m, void* v, CONF_VALUES* l) {
  return i2v_AUTHORITY_KEYID(m, static_cast<AUTHORITY_KEYID*>(v), l);
}
void* akid_v2i(const X509V3_EXT_METHOD* m, X509V3_CTX* c, CONF_VALUES* l) { return v2i_AUTHORITY_KEYID(m, c, l); }

// The four authority-type methods share one value type and differ in NID and codec. The
// initializer is positional: the entries must keep the order of X509V3_EXT_METHOD, with nullptr in
// the slots this type does not use.
constexpr X509V3_EXT_METHOD akid_method(int nid, X509V3_EXT_D2I d2i, X509V3_EXT_I2D i2d) {
  return {nid, X509V3_EXT_MULTILINE, akid_new, akid_free, d2i, i2d, nullptr, nullptr, akid_i2v, akid_v2i,
          nullptr, nullptr, nullptr, nullptr};
}

void* skid_new() { return SUBJECT_KEYID_new(); }
void skid_free(void* v) { SUBJECT_KEYID_free(static_cast<::ASN1_STRING*>(v)); }
void* skid_d2i(void** a, const unsigned char** pp, long l) {
  return vorna::d2i_ASN1_OCTET_STRING(reinterpret_cast<::ASN1_STRING**>(a), pp, l);
}
int skid_i2d(void* v, unsigned char** pp) { return vorna::i2d_ASN1_OCTET_STRING(static_cast<::ASN1_STRING*>(v), pp); }
char* skid_i2s(const X509V3_EXT_METHOD* m, void* v) { return i2s_ASN1_OCTET_STRING(m, static_cast<::ASN1_STRING*>(v)); }
void* skid_s2i(const X509V3_EXT_METHOD* m, X509V3_CTX* c, const char* s) { return s2i_skey_id(m, c, s); }
// Sits in the last slot of v3_skey_id and is how an empty identifier gets computed during
// encoding.
int skid_keyid(const X509V3_EXT_METHOD* m, void* v, X509V3_CTX* c) {
  return a2i_SUBJECT_KEYID(m, static_cast<::ASN1_STRING*>(v), c);
}

}  // namespace

X509V3_EXT_METHOD v3_akey_id = akid_method(NID_authorityKeyIdentifier, akid_d2i, akid_i2d);
// Its codec pair reads and writes [1] as a bare Name in issuer_old, while the other three use the
// list in issuer.
X509V3_EXT_METHOD v3_akey_id_old = akid_method(NID_authorityKeyIdentifier_deprecated, akid_old_d2i, akid_old_i2d);
X509V3_EXT_METHOD v3_md_prei_reg_cert = akid_method(NID_registrationCertificate_MD_PREI, akid_d2i, akid_i2d);
X509V3_EXT_METHOD v3_validata_prev_cert = akid_method(NID_previousCertificate_VALIDATA, akid_d2i, akid_i2d);
// This value is a single string, so it fills the i2s and s2i slots and leaves the list-based ones
// empty.
X509V3_EXT_METHOD v3_skey_id = {NID_subjectKeyIdentifier, 0, skid_new, skid_free, skid_d2i, skid_i2d, skid_i2s,
                                skid_s2i, nullptr, nullptr, nullptr, nullptr, nullptr, skid_keyid};

}  // namespace vorna
