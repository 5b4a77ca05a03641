// Signer attributes and the toolkit's own attribute values.
#include "messages/pk7_attr.hpp"

#include <climits>
#include <cstring>
#include <vector>

#include "certmodel/v3_genn.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_name_text.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/asn1_lib.hpp"
#include "core/obj_mac.hpp"
#include "messages/pk7_local.hpp"
#include "publickey/evp.hpp"

namespace vorna {

namespace {

using pk7_local::p7err;

// A SEQUENCE-typed value holding len bytes of DER as they are; NULL when
// memory is short.
::ASN1_STRING* raw_value(const unsigned char* der, int len) {
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  // ASN1_STRING_set copies the bytes, so der stays the caller's and may be released once this
  // returns.
  if (s != nullptr && ::ASN1_STRING_set(s, der, len) != 1) {
    vorna::ASN1_STRING_free(s);
    return nullptr;
  }
  return s;
}

// Adds der as an attribute of nid with type SEQUENCE; the value made here is
// freed on failure.
int add_raw(Stack<X509_ATTRIBUTE>** list, int nid, const unsigned char* der, int len, int multiple) {
  ::ASN1_STRING* s = raw_value(der, len);
  if (s == nullptr) return 0;
  // On success the new attribute owns s; freeing it then would leave the attribute with a dangling
  // value.
  if (add_attribute(list, nid, V_ASN1_SEQUENCE, s, multiple) != 1) {
    vorna::ASN1_STRING_free(s);
    return 0;
  }
  return 1;
}

// The DER of a SEQUENCE-typed value, or NULL.
const ::ASN1_STRING* raw_of(const ASN1_TYPE* t) {
  // The type is tested before the union is read, since for an OBJECT or BOOLEAN value asn1_string
  // would be the wrong member. The result points into t and is not a copy.
  if (t == nullptr || t->type != V_ASN1_SEQUENCE || t->value.asn1_string == nullptr) return nullptr;
  return t->value.asn1_string;
}

BUFFER* buffer_of(const ::ASN1_STRING* s) {
  return BUFFER_fill(s->data != nullptr ? s->data : reinterpret_cast<const unsigned char*>(""), s->length);
}

// The DER of an object, or an empty vector.
template <class T>
std::vector<unsigned char> der_of(int (*i2d)(const T*, unsigned char**), const T* x) {
  // The first call, with no output pointer, only measures. The second writes through w, which i2d
  // moves past the last byte, so out.data() itself must not be passed. A differing length in the
  // second pass counts as failure.
  const int n = i2d(x, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> out(static_cast<size_t>(n));
  unsigned char* w = out.data();
  if (i2d(x, &w) != n) return {};
  return out;
}

}  // namespace

// ---- attribute lists of a signer ----

int PKCS7_add_signed_attribute(PKCS7_SIGNER_INFO* si, int nid, int atrtype, void* value) {
  // auth_attr holds the attributes that the signature covers, so they have to be in place before
  // signing; a later change would make the signature fail to verify.
  return si == nullptr ? 0 : add_attribute(&si->auth_attr, nid, atrtype, value, 0);
}

int PKCS7_add_attribute(PKCS7_SIGNER_INFO* si, int nid, int atrtype, void* value) {
  return si == nullptr ? 0 : add_attribute(&si->unauth_attr, nid, atrtype, value, 0);
}

int PKCS7_add_attribute_mult(PKCS7_SIGNER_INFO* si, int nid, int atrtype, void* value) {
  // The final 1 tells add_attribute that nid may occur more than once in the list; the two
  // functions above pass 0.
  return si == nullptr ? 0 : add_attribute(&si->unauth_attr, nid, atrtype, value, 1);
}

namespace {

// Replaces *list with a deep copy of sk. The copy is completed before the old list is freed, so a
// failure leaves the signer as it was, and sk may even be the list being replaced. An empty sk
// gives an empty list, not a null one.
int set_list(Stack<X509_ATTRIBUTE>** list, Stack<X509_ATTRIBUTE>* sk) {
  Stack<X509_ATTRIBUTE>* copy = stack_new<X509_ATTRIBUTE>();
  if (copy == nullptr) return 0;
  for (int i = 0, n = stack_num(sk); i < n; ++i) {
    X509_ATTRIBUTE* a = X509_ATTRIBUTE_dup(stack_value(sk, i));
    if (a == nullptr || !stack_push(copy, a)) {
      // At this point a is not yet in copy, so it has to be freed separately from the elements
      // already pushed.
      X509_ATTRIBUTE_free(a);
      stack_pop_free(copy, X509_ATTRIBUTE_free);
      return 0;
    }
  }
  stack_pop_free(*list, X509_ATTRIBUTE_free);
  *list = copy;
  return 1;
}

}  // namespace

int PKCS7_set_signed_attributes(PKCS7_SIGNER_INFO* si, Stack<X509_ATTRIBUTE>* sk) {
  return si == nullptr ? 0 : set_list(&si->auth_attr, sk);
}

int PKCS7_set_attributes(PKCS7_SIGNER_INFO* si, Stack<X509_ATTRIBUTE>* sk) {
  return si == nullptr ? 0 : set_list(&si->unauth_attr, sk);
}

ASN1_TYPE* PKCS7_get_signed_attribute(PKCS7_SIGNER_INFO* si, int nid) {
  // The value still belongs to the signer: callers must not free it, nor use it after the
  // attribute list is replaced or freed.
  return si == nullptr ? nullptr : _get_attribute(si->auth_attr, nid, nullptr);
}

ASN1_TYPE* PKCS7_get_attribute(PKCS7_SIGNER_INFO* si, int nid) {
  return si == nullptr ? nullptr : _get_attribute(si->unauth_attr, nid, nullptr);
}

Stack<ASN1_TYPE>* PKCS7_get_attributes(PKCS7_SIGNER_INFO* si, int nid) {
  // NULL means no signer, no unsigned attributes at all, or no memory. When there are attributes
  // but none has this nid, the result is an empty stack instead.
  if (si == nullptr || stack_num(si->unauth_attr) == 0) return nullptr;
  Stack<ASN1_TYPE>* out = stack_new<ASN1_TYPE>();
  if (out == nullptr) return nullptr;
  for (int i = 0; i < stack_num(si->unauth_attr); ++i) {
    // Passing &i lets the lookup move the loop's own index to the match, and ++i then steps past
    // it.
    ASN1_TYPE* t = _get_attribute(si->unauth_attr, nid, &i);
    if (t != nullptr && !stack_push(out, t)) {
      PKCS7_attribute_values_free(out);
      return nullptr;
    }
  }
  return out;
}

void PKCS7_attribute_values_free(Stack<ASN1_TYPE>* sk) {
  // Frees the stack alone. The values in it are borrowed from the signer's attributes, and a
  // pop_free here would lead to a double free later.
  if (sk != nullptr) ::OPENSSL_sk_free(sk_raw(sk));
}

ASN1_OBJECT* PKCS7_content_type_from_attributes(Stack<X509_ATTRIBUTE>* sk) {
  ASN1_TYPE* t = _get_attribute(sk, NID_contentType, nullptr);
  return t != nullptr && t->type == V_ASN1_OBJECT ? t->value.object : nullptr;
}

::ASN1_STRING* PKCS7_digest_from_attributes(Stack<X509_ATTRIBUTE>* sk) {
  ASN1_TYPE* t = _get_attribute(sk, NID_messageDigest, nullptr);
  return t != nullptr && t->type == V_ASN1_OCTET_STRING ? t->value.asn1_string : nullptr;
}

// ---- signatureComment ----

int PKCS7_add_signature_comment(PKCS7_SIGNER_INFO* si, const char* text, int len, int type) {
  if (si == nullptr || text == nullptr) {
    p7err(PKCS7_F_PKCS7_ADD_SIGNATURE_COMMENT, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // Any length below 1 means the whole text up to its terminator: "abc" with len 0 gives 3. An
  // empty comment therefore cannot be asked for by passing 0 with a non-empty text.
  if (len < 1) len = static_cast<int>(std::strlen(text));
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(type);
  if (s == nullptr || ASN1_STRING_assign(s, text, len, type) != 1) {
    vorna::ASN1_STRING_free(s);
    p7err(PKCS7_F_PKCS7_ADD_SIGNATURE_COMMENT, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (PKCS7_add_signed_attribute(si, NID_signatureComment, type, s) != 1) {
    vorna::ASN1_STRING_free(s);
    p7err(PKCS7_F_PKCS7_ADD_SIGNATURE_COMMENT, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

::ASN1_STRING* PKCS7_get_signature_comment(PKCS7_SIGNER_INFO* si) {
  if (si == nullptr) {
    p7err(PKCS7_F_PKCS7_GET_SIGNATURE_COMMENT, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  ASN1_TYPE* t = PKCS7_get_signed_attribute(si, NID_signatureComment);
  // These three types do not keep their value as a string in the union, so they count as no
  // comment. The string returned otherwise is borrowed from the signer.
  if (t == nullptr || t->type == V_ASN1_OBJECT || t->type == V_ASN1_BOOLEAN || t->type == V_ASN1_NULL)
    return nullptr;
  return t->value.asn1_string;
}

// ---- time stamps ----

int PKCS7_add_content_time_stamp(PKCS7_SIGNER_INFO* si, const unsigned char* der, int len) {
  if (si == nullptr || der == nullptr || len < 1 ||
      add_raw(&si->auth_attr, NID_id_aa_ets_contentTimestamp, der, len, 0) != 1) {
    p7err(PKCS7_F_PKCS7_ADD_CONTENT_TIME_STAMP, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

BUFFER* PKCS7_get_content_time_stamp(PKCS7_SIGNER_INFO* si) {
  if (si == nullptr) {
    p7err(PKCS7_F_PKCS7_GET_CONTENT_TIME_STAMP, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  const ::ASN1_STRING* s = raw_of(PKCS7_get_signed_attribute(si, NID_id_aa_ets_contentTimestamp));
  return s != nullptr ? buffer_of(s) : nullptr;
}

int PKCS7_add_time_stamp_token(PKCS7_SIGNER_INFO* si, const unsigned char* der, int len) {
  // The token goes among the unsigned attributes because it is made over the finished signature
  // value, and adding it must not disturb what was signed. It passes 1 for multiple, as a signer
  // can carry several tokens.
  if (si == nullptr || der == nullptr || len < 1 ||
      add_raw(&si->unauth_attr, NID_id_aa_timeStampToken, der, len, 1) != 1) {
    p7err(PKCS7_F_PKCS7_ADD_TIME_STAMP_TOKEN, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

BUFFER* PKCS7_get_time_stamp_token(PKCS7_SIGNER_INFO* si) {
  if (si == nullptr) {
    p7err(PKCS7_F_PKCS7_GET_TIME_STAMP_TOKEN, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  const ::ASN1_STRING* s = raw_of(PKCS7_get_attribute(si, NID_id_aa_timeStampToken));
  return s != nullptr ? buffer_of(s) : nullptr;
}

stack_st_BUFFER* PKCS7_get_time_stamp_tokens(PKCS7_SIGNER_INFO* si) {
  if (si == nullptr) {
    p7err(PKCS7_F_PKCS7_GET_TIME_STAMP_TOKENS, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // The stack is created on the first token, so a signer without tokens yields NULL with no error
  // entry, whereas a memory failure yields NULL with one.
  stack_st_BUFFER* out = nullptr;
  for (int i = 0; i < stack_num(si->unauth_attr); ++i) {
    const ::ASN1_STRING* s = raw_of(_get_attribute(si->unauth_attr, NID_id_aa_timeStampToken, &i));
    // Both the lack of a further token and a token whose value is not a SEQUENCE end the walk
    // here; those gathered so far are returned.
    if (s == nullptr) break;
    BUFFER* b = buffer_of(s);
    if (out == nullptr) out = sk_BUFFER_new_null();
    if (b == nullptr || out == nullptr || sk_BUFFER_push(out, b) == 0) {
      BUFFER_free(b);
      sk_BUFFER_pop_free(out, BUFFER_free);
      p7err(PKCS7_F_PKCS7_GET_TIME_STAMP_TOKENS, ERR_R_MALLOC_FAILURE);
      return nullptr;
    }
  }
  return out;
}

// ---- counter-signatures ----

int PKCS7_add_counter_signature(PKCS7_SIGNER_INFO* si, PKCS7_SIGNER_INFO* counter) {
  if (si == nullptr || counter == nullptr) {
    p7err(PKCS7_F_PKCS7_ADD_COUNTER_SIGNATURES, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  const std::vector<unsigned char> der = der_of(&i2d_PKCS7_SIGNER_INFO, counter);
  // The bound keeps the cast to int from overflowing: with a 32-bit int, up to 1073741823 bytes
  // pass. The counter-signature is stored as encoded bytes, so counter remains the caller's.
  if (der.empty() || der.size() > INT_MAX / 2 ||
      add_raw(&si->unauth_attr, NID_countersignature, der.data(), static_cast<int>(der.size()), 1) != 1) {
    p7err(PKCS7_F_PKCS7_ADD_COUNTER_SIGNATURES, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

Stack<PKCS7_SIGNER_INFO>* PKCS7_get_counter_signatures(PKCS7_SIGNER_INFO* si) {
  if (si == nullptr) {
    p7err(PKCS7_F_PKCS7_GET_COUNTER_SIGNATURES, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  Stack<PKCS7_SIGNER_INFO>* out = nullptr;
  for (int i = 0; i < stack_num(si->unauth_attr); ++i) {
    const ::ASN1_STRING* s = raw_of(_get_attribute(si->unauth_attr, NID_countersignature, &i));
    if (s == nullptr) break;
    // The decoder advances the pointer it is given, so it gets a copy and s->data stays intact.
    const unsigned char* p = s->data;
    PKCS7_SIGNER_INFO* c = d2i_PKCS7_SIGNER_INFO(nullptr, &p, s->length);
    // A value that does not decode ends the walk as well, and the counter-signatures decoded
    // before it are still returned.
    if (c == nullptr) break;
    if (out == nullptr) out = stack_new<PKCS7_SIGNER_INFO>();
    if (out == nullptr || !stack_push(out, c)) {
      PKCS7_SIGNER_INFO_free(c);
      stack_pop_free(out, PKCS7_SIGNER_INFO_free);
      p7err(PKCS7_F_PKCS7_GET_COUNTER_SIGNATURES, ERR_R_MALLOC_FAILURE);
      return nullptr;
    }
  }
  return out;
}

// ---- signature value and certificate digests ----

BUFFER* PKCS7_get_signature_value(PKCS7_SIGNER_INFO* si) {
  if (si == nullptr || si->enc_digest == nullptr) {
    p7err(PKCS7_F_PKCS7_GET_SIGNATURE_VALUE, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  return buffer_of(si->enc_digest);
}

BUFFER* X509_get_digest(X509* x, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (x == nullptr || md == nullptr || X509_digest(x, md, out, &n) != 1) {
    p7err(PKCS7_F_X509_GET_DIGEST, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // The bytes lie in a local array, so the BUFFER must carry its own copy. Only n of them count,
  // for example 20 for SHA-1, and the caller frees the result.
  return BUFFER_fill(out, static_cast<int>(n));
}

// ---- ESS signing certificate ----

int PKCS7_add_signing_cert(PKCS7_SIGNER_INFO* si, X509* x) {
  if (si == nullptr || x == nullptr) {
    p7err(PKCS7_F_PKCS7_ADD_SIGNING_CERT, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // Builds the structure, encodes it and stores the DER as a signed attribute. Until the push
  // below, sc and id are owned separately, and the shared cleanup at the end frees whatever is
  // still held on either path.
  SIGNING_CERT* sc = SIGNING_CERT_new();
  ESS_CERT_ID* id = ESS_CERT_ID_new();
  bool ok = false;
  int reason = ERR_R_MALLOC_FAILURE;
  if (sc != nullptr && id != nullptr) {
    // The hash in this first form of the ESS certificate identifier is SHA-1 by definition; the
    // structure has no field to name another algorithm.
    BUFFER* hash = X509_get_digest(x, EVP_sha1());
    // From here on each failure is reported as an internal error, even a failed allocation; the
    // malloc reason remains only when sc or id could not be made.
    reason = ERR_R_INTERNAL_ERROR;
    if (hash != nullptr) {
      id->hash = ::ASN1_OCTET_STRING_new();
      id->issuer_serial = ISSUER_SERIAL_new();
      if (id->hash != nullptr && id->issuer_serial != nullptr &&
          ::ASN1_OCTET_STRING_set(id->hash, hash->data, hash->length) == 1) {
        ISSUER_SERIAL* is = id->issuer_serial;
        if (is->issuer == nullptr) is->issuer = GENERAL_NAMES_new();
        ::ASN1_INTEGER_free(is->serial);
        // The serial that may have come with the new structure is freed first, then replaced by a
        // duplicate, because the certificate keeps its own.
        is->serial = ::ASN1_INTEGER_dup(X509_get_serialNumber(x));
        if (is->issuer != nullptr && is->serial != nullptr && GENERAL_NAMES_copy_dn(is->issuer, x, 0) == 1) {
          if (sc->cert_ids == nullptr) sc->cert_ids = stack_new<ESS_CERT_ID>();
          if (sc->cert_ids != nullptr && stack_push(sc->cert_ids, id)) {
            // The stack inside sc owns id now. Clearing the pointer keeps the cleanup from freeing
            // it twice.
            id = nullptr;
            // Encoding has to follow the push, or the identifier would be missing from the DER.
            const std::vector<unsigned char> der = der_of(&i2d_SIGNING_CERT, static_cast<const SIGNING_CERT*>(sc));
            ok = !der.empty() && der.size() < INT_MAX / 2 &&
                 add_raw(&si->auth_attr, NID_id_aa_SigningCertificate, der.data(), static_cast<int>(der.size()),
                         0) == 1;
          }
        }
      }
      BUFFER_free(hash);
    }
  }
  ESS_CERT_ID_free(id);
  SIGNING_CERT_free(sc);
  if (!ok) p7err(PKCS7_F_PKCS7_ADD_SIGNING_CERT, reason);
  return ok ? 1 : 0;
}

SIGNING_CERT* PKCS7_get_signing_cert(PKCS7_SIGNER_INFO* si) {
  if (si == nullptr) return nullptr;
  ASN1_TYPE* t = PKCS7_get_signed_attribute(si, NID_id_aa_SigningCertificateV2);
  // The older attribute is consulted only when no V2 attribute exists. A V2 attribute whose value
  // is not a SEQUENCE gives NULL without this second lookup.
  if (t == nullptr) t = PKCS7_get_signed_attribute(si, NID_id_aa_SigningCertificate);
  const ::ASN1_STRING* s = raw_of(t);
  if (s == nullptr) return nullptr;
  const unsigned char* p = s->data;
  return d2i_SIGNING_CERT(nullptr, &p, s->length);
}

}  // namespace vorna
