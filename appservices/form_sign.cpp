// Signed forms: making a signature block and checking one.
#include <cstdlib>
#include <cstring>
#include <new>

#include "appservices/form_local.hpp"
#include "certmodel/x509.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_req.hpp"
#include "certmodel/x509_set.hpp"
#include "certservices/x509_lu.hpp"
#include "core/asn1_lib.hpp"
#include "core/obj.hpp"
#include "messages/cms.hpp"
#include "messages/cms_read.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {
namespace {

// The most bytes digest_data hands over at once: 40000 bytes go as 16384, 16384 and 7232.
constexpr size_t kPiece = 16384;
// Characters left unescaped when version 4 data is escaped again, one set per attempt. Each set
// drops one character of the set before: first '@', then '*'.
constexpr const char* kSafeSets[] = {"@*_-.", "*_-.", "_-."};

// Empty data makes no update and still succeeds, so the digest then covers the fields alone.
bool digest_data(EVP_MD_CTX* ctx, const std::string& data) {
  for (size_t at = 0; at < data.size(); at += kPiece) {
    const size_t n = data.size() - at < kPiece ? data.size() - at : kPiece;
    if (EVP_DigestUpdate(ctx, data.data() + at, n) != 1) return false;
  }
  return true;
}

// The signature algorithm and digest of a version 1 or 2 signature for the
// key and the certificate's key algorithm; NID 0 when the pair is refused.
int v12_algorithm(const EVP_PKEY* key, int cert_alg, const EVP_MD** md) {
  // The certificate's key algorithm must be a known one before the key is looked at. For GOST keys
  // the key type then picks the family and the certificate algorithm picks the member, so an
  // ECR3410 key with an ECR3410_CP certificate ends in 0.
  switch (cert_alg) {
    case NID_R3410:
    case NID_RSAEncryption:
    case NID_DSA:
    case NID_ECR3410:
    case NID_ECR3410_CP:
    case NID_R3410_CP:
      break;
    default:
      return 0;
  }
  switch (key->type) {
    case NID_ECR3410:
    case NID_R3410:
      if (cert_alg == NID_R3410) {
        *md = EVP_rus_hash();
        return NID_R3410_R3411;
      }
      if (cert_alg == NID_ECR3410) {
        *md = EVP_ecgost();
        return NID_ECR3410_R3411;
      }
      return 0;
    case NID_ECR3410_CP:
    case NID_R3410_CP:
      if (cert_alg == NID_ECR3410_CP) {
        *md = EVP_cp_r3410_2001();
        return NID_CryptoPro_GostR3411_94_with_GostR3410_2001;
      }
      if (cert_alg == NID_R3410_CP) {
        *md = EVP_cp_r3410_94();
        return NID_CryptoPro_GostR3411_94_with_GostR3410_94;
      }
      return 0;
    case NID_DSA:
      *md = EVP_dss1();
      return NID_DSA_SHA1;
    default:
      *md = EVP_md5();
      return NID_RSA_MD5;
  }
}

// The digest of a FORM_SIGN signature algorithm, or NULL. MD2 is not in
// this build.
const EVP_MD* v12_digest(int sig_nid) {
  // The way back from the NIDs that v12_algorithm returns. A pair added there needs its case here,
  // or the blocks made with it are refused on verification with reason 114.
  switch (sig_nid) {
    case NID_RSA_MD5:
      return EVP_md5();
    case NID_DSA_SHA1:
      return EVP_dss1();
    case NID_R3410_R3411:
      return EVP_rus_hash();
    case NID_ECR3410_R3411:
      return EVP_ecgost();
    case NID_CryptoPro_GostR3411_94_with_GostR3410_2001:
      return EVP_cp_r3410_2001();
    case NID_CryptoPro_GostR3411_94_with_GostR3410_94:
      return EVP_cp_r3410_94();
    default:
      return nullptr;
  }
}

// The value-encoded FORM_SIGN of versions 1 and 2; adds "SignDate=" to the
// table first. Empty on failure.
std::string make_v12(const std::string& data, FormTable* table, X509* cert, EVP_PKEY* key) {
  constexpr int F = FORM_F_FORM_MAKE_SIGNATURE;
  if (cert == nullptr) {
    FORM_ERR(F, FORM_R_CERTIFICATE_NOT_FOUND);
    return {};
  }
  if (key == nullptr) {
    FORM_ERR(F, FORM_R_PRIVATE_KEY_NOT_FOUND);
    return {};
  }
  ::ASN1_TIME* now = vorna::X509_gmtime_adj(nullptr, 0);
  // A UTCTime written as YYMMDDHHMMSSZ has 13 characters. A GeneralizedTime, with its four-digit
  // year, has 15 and is refused here.
  if (now == nullptr || ::ASN1_STRING_length(now) != 13) {
    ::ASN1_TIME_free(now);
    FORM_ERR(FORM_F_ADD_ITEM, FORM_R_ITEM_MODIFYING_ERROR);
    return {};
  }
  // Added before the digest is made, so the date is signed. sign has already put SignVersion in
  // the table, which fixes the order in which both are hashed and later written to the block.
  table->push_back({"SignDate=", std::string(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(now)), 13)});
  ::ASN1_TIME_free(now);
  const X509_PUBKEY* pk = cert->cert_info != nullptr ? cert->cert_info->key : nullptr;
  const int cert_alg = pk != nullptr && pk->algor != nullptr ? OBJ_obj2nid(pk->algor->algorithm) : 0;
  const EVP_MD* md = nullptr;
  const int sig_nid = v12_algorithm(key, cert_alg, &md);
  if (sig_nid == 0 || md == nullptr) {
    FORM_ERR(F, FORM_R_UNKNOWN_PUBLIC_KEY_ALGORITHM);
    return {};
  }
  EVP_MD_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  // A failing step turns ok false and the later steps are passed over, while the cleanup of the
  // context below runs in either case.
  bool ok = EVP_DigestInit(&ctx, md) == 1 && digest_data(&ctx, data);
  // Keys carry their '=' but no '&' is hashed between fields. Version 2 data "a=1&b=2" is signed
  // as "a=1&b=2SignVersion=2SignDate=" followed by the time. verify_v12 must build the same bytes.
  for (const FormItem& i : *table)
    ok = ok && EVP_DigestUpdate(&ctx, i.key.data(), i.key.size()) == 1 &&
         EVP_DigestUpdate(&ctx, i.value.data(), i.value.size()) == 1;
  const int size = EVP_PKEY_size(key);
  // EVP_PKEY_size is an upper bound. A DSA signature can be shorter, so later steps take sig_len
  // bytes and not the whole string.
  std::string sig(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  unsigned int sig_len = 0;
  ok = ok && size > 0 &&
       EVP_SignFinal(&ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len, key) == 1;
  EVP_MD_CTX_cleanup(&ctx);
  if (!ok) {
    FORM_ERR(F, FORM_R_ERROR_SIGNING);
    return {};
  }
  FORM_SIGN* fs = FORM_SIGN_new();
  if (fs == nullptr) return {};
  // X509_ALGOR_new has already put an object in this member, so it is released before being
  // replaced.
  ASN1_OBJECT_free(fs->algorithm->algorithm);
  fs->algorithm->algorithm = OBJ_nid2obj(sig_nid);
  fs->algorithm->parameter = ASN1_TYPE_new();
  std::string out;
  if (fs->algorithm->algorithm == nullptr || fs->algorithm->parameter == nullptr) {
    FORM_ERR(F, FORM_R_NID2OBJ_FAILURE);
  } else {
    ASN1_TYPE_set(fs->algorithm->parameter, V_ASN1_NULL, nullptr);
    fs->signature->flags &= ~0x07L;
    // The low three flag bits hold the count of unused bits, set to 0 above, and this flag makes
    // the encoder use that count. Without it the encoder works the count out from trailing zero
    // bits, and a signature ending in the byte 0x80 would be written with 7 unused bits.
    fs->signature->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    const int der_len = ::ASN1_STRING_set(fs->signature, sig.data(), static_cast<int>(sig_len)) == 1
                            ? i2d_FORM_SIGN(fs, nullptr)
                            : -1;
    if (der_len > 0) {
      std::string der(static_cast<size_t>(der_len), '\0');
      // i2d_FORM_SIGN moves the pointer it is given, so it gets w while der keeps the start of the
      // encoding.
      auto* w = reinterpret_cast<unsigned char*>(der.data());
      i2d_FORM_SIGN(fs, &w);
      char* v = FORM_encode_value(reinterpret_cast<const unsigned char*>(der.data()), der_len);
      if (v != nullptr) out = v;
      std::free(v);
    } else {
      FORM_ERR(F, ERR_R_MALLOC_FAILURE);
    }
  }
  FORM_SIGN_free(fs);
  return out;
}

// The value-encoded detached CMS of versions 3 to 5; empty on failure.
std::string make_cms(const std::string& data, X509* cert, EVP_PKEY* key) {
  constexpr int F = FORM_F_FORM_MAKE_SIGNATURE;
  if (cert == nullptr) {
    FORM_ERR(F, FORM_R_CERTIFICATE_NOT_FOUND);
    return {};
  }
  if (key == nullptr) {
    FORM_ERR(F, FORM_R_PRIVATE_KEY_NOT_FOUND);
    return {};
  }
  // CMS_update takes the length as an int, so longer data must be turned away before the cast.
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    FORM_ERR(F, FORM_R_ERROR_SIGNING);
    return {};
  }
  CMS* m = CMS_new();
  // The order matters: the type and its flags come first, then the signer, then the content, and
  // CMS_final closes the message. The first failure skips the rest and leaves der NULL.
  bool ok = m != nullptr && CMS_set_type(m, NID_signedData, CMS_FLAG_DETACHED | CMS_FLAG_SIGNING_TIME) == 1 &&
            _CMS_add_signature(m, cert, key, NID_SHA1) == 1 &&
            CMS_update(m, data.data(), static_cast<int>(data.size())) == 1 && CMS_final(m) == 1;
  BUFFER* der = ok ? CMS_get(m, 1) : nullptr;
  CMS_free(m);
  std::string out;
  if (der != nullptr && der->data != nullptr) {
    char* v = FORM_encode_value(der->data, der->length);
    if (v != nullptr) out = v;
    std::free(v);
  }
  BUFFER_free(der);
  // Whatever step failed, an empty result is the one sign of it, so this reason is added for all
  // of them.
  if (out.empty()) FORM_ERR(F, FORM_R_ERROR_SIGNING);
  return out;
}

int sign(const char* data, int len, char** out, X509* cert, EVP_PKEY* key, int version) {
  if (out == nullptr) {
    FORM_ERR(FORM_F_FORM_SIGN, ERR_R_PASSED_NULL_PARAMETER);
    return FORM_SIGNING_ERROR;
  }
  FormTable table;
  // Version 4 gets no such field, and FORM_get_version reads its absence as 4. The digit is made
  // by adding to '0', which holds for single-digit versions.
  if (version >= 1 && version <= 5 && version != 4) table.push_back({"SignVersion=", std::string(1, '0' + version)});
  if (version < 1 || version > 5) {
    FORM_ERR(FORM_F_FORM_SIGN, FORM_R_UNKNOWN_SIGNATURE_VERSION);
    return FORM_SIGNING_ERROR;
  }
  const std::string given = form_text(data, len);
  // Must agree with the cases in verify_by_key. For versions 1 and 5 "a=1&b=x+y" is signed as
  // "a=1b=x y", for the others as it stands.
  const std::string signed_data = version == 1 || version == 5 ? form_unescape(given) : given;
  // make_v12 takes the table because its fields are part of what is signed. The CMS versions sign
  // the data alone.
  std::string value = version >= 3 ? make_cms(signed_data, cert, key) : make_v12(signed_data, &table, cert, key);
  if (value.empty()) {
    FORM_ERR(FORM_F_FORM_SIGN, FORM_R_ERROR_SIGNING);
    return FORM_SIGNING_ERROR;
  }
  // Added after the digest was made, since a signature cannot cover itself. For version 4 it is
  // the table's sole entry, so merging the values alone gives the bare value.
  table.push_back({"Signature=", std::move(value)});
  const std::string block = form_merge(table, version == 4);
  // Taken from malloc because the caller releases the block with free. *out is set once nothing
  // more can fail.
  char* text = static_cast<char*>(std::malloc(block.size() + 1));
  if (text == nullptr) {
    FORM_ERR(FORM_F_FORM_SIGN, FORM_R_DATA_MERGING_ERROR);
    return FORM_SIGNING_ERROR;
  }
  std::memcpy(text, block.c_str(), block.size() + 1);
  *out = text;
  return FORM_OK;
}

// Versions 1 and 2: 0 or 5.
int verify_v12(const std::string& data, const char* block, EVP_PKEY* key) {
  constexpr int F = FORM_F_FORM_VERIFY_SIGNATURE;
  FormTable t;
  // The parse is strict, which a block made by sign passes: the padding '=' of the base64 value
  // was escaped as "%3D".
  if (!form_parse(block, true, &t)) return FORM_SIGNATURE_FAILURE;
  const std::string* version = form_find(t, "SignVersion=");
  if (version == nullptr) {
    FORM_ERR(F, FORM_R_VERSION_FIELD_NOT_FOUND);
    return FORM_SIGNATURE_FAILURE;
  }
  if (*version != "1" && *version != "2") {
    FORM_ERR(F, FORM_R_UNKNOWN_SIGNATURE_VERSION);
    return FORM_SIGNATURE_FAILURE;
  }
  const std::string* value = form_find(t, "Signature=");
  // Neither case queues a reason of its own; verify_by_key adds the general one for every failure.
  if (value == nullptr || key == nullptr) return FORM_SIGNATURE_FAILURE;
  BUFFER* der = FORM_decode_value(value->c_str());
  const unsigned char* p = der != nullptr ? der->data : nullptr;
  FORM_SIGN* fs = p != nullptr ? d2i_FORM_SIGN(nullptr, &p, der->length) : nullptr;
  BUFFER_free(der);
  if (fs == nullptr) {
    FORM_ERR(F, FORM_R_SIGNATURE_FORMAT_ERROR);
    return FORM_SIGNATURE_FAILURE;
  }
  // The digest follows the algorithm named in the block, not the type of the key.
  const EVP_MD* md = v12_digest(OBJ_obj2nid(fs->algorithm->algorithm));
  if (md == nullptr) {
    FORM_SIGN_free(fs);
    FORM_ERR(F, FORM_R_UNKNOWN_SIGNATURE_ALGORITHM);
    return FORM_SIGNATURE_FAILURE;
  }
  EVP_MD_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  bool ok = EVP_DigestInit(&ctx, md) == 1 && digest_data(&ctx, data);
  // Hashes the fields in the order they stand in the block, leaving out the signature. A block
  // with SignDate moved before SignVersion gives another digest and fails, and so does one with a
  // further key=value field added.
  for (const FormItem& i : t)
    if (i.key != "Signature=")
      ok = ok && EVP_DigestUpdate(&ctx, i.key.data(), i.key.size()) == 1 &&
           EVP_DigestUpdate(&ctx, i.value.data(), i.value.size()) == 1;
  // EVP_VerifyFinal gives 0 for a mismatch and can give a negative value for an error, so the
  // result is compared with 1 and not merely tested for nonzero.
  ok = ok && EVP_VerifyFinal(&ctx, ::ASN1_STRING_get0_data(fs->signature),
                             static_cast<unsigned int>(::ASN1_STRING_length(fs->signature)), key) == 1;
  EVP_MD_CTX_cleanup(&ctx);
  FORM_SIGN_free(fs);
  return ok ? FORM_OK : FORM_SIGNATURE_FAILURE;
}

// Versions 3 to 5: 0 or 5. Every signer must have been found in a store
// holding only the given certificate and its signature must verify; a
// message without any signer verifies nothing and fails.
int verify_cms(const std::string& data, const char* block, X509* cert, uint64_t flags) {
  constexpr int F = FORM_F_FORM_VERIFY_SIGNATURE;
  if (block == nullptr || cert == nullptr) return FORM_SIGNATURE_FAILURE;
  const int version = FORM_get_version(block);
  if (version < 3) {
    // Version 0 means that FORM_get_version has already queued its reason; versions 1 and 2 are
    // valid elsewhere and need one here.
    if (version != 0) FORM_ERR(F, FORM_R_UNKNOWN_SIGNATURE_VERSION);
    return FORM_SIGNATURE_FAILURE;
  }
  BUFFER* der = FORM_CMS_decode(block);
  if (der == nullptr || der->data == nullptr || data.size() > static_cast<size_t>(INT32_MAX)) {
    BUFFER_free(der);
    return FORM_SIGNATURE_FAILURE;
  }
  CMS* m = CMS_new();
  // The message itself is fed first, as its type and its detached mark are known only after that.
  // A message carrying its own content is refused, because its signature would speak for that
  // content and not for data.
  bool ok = m != nullptr && CMS_update(m, der->data, der->length) == 1 && CMS_get_type(m) == NID_signedData &&
            m->detached != 0 && CMS_update_detached(m, data.data(), static_cast<int>(data.size())) == 1;
  BUFFER_free(der);
  X509_STORE* store = ok ? X509_STORE_new() : nullptr;
  X509_LOOKUP* lu = store != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_trusted(), "untrusted", 0) : nullptr;
  ok = ok && lu != nullptr && X509_LOOKUP_add_cert(lu, cert) == 1;
  if (ok) {
    // Works together with the one-certificate store above: signers are to be matched with the
    // caller's certificate and not with certificates that travel in the message.
    CMS_set_flags(m, CMS_get_flags(m) | CMS_FLAG_NO_MESSAGE_CERTS);
    // A result of 1 means that the message was processed, not that a signature held. The verdict
    // comes from the loop below.
    ok = CMS_verify(m, store, flags, 0) == 1;  // chains checked now
  }
  if (ok) {
    const int n = stack_num(m->signatures);
    // Starting from n > 0 makes a message without signers fail. After that a single signer without
    // a positive status is enough to refuse the message, even if the others verified.
    bool all = n > 0;
    for (int i = 0; i < n && all; ++i) {
      const CMS_SIGNATURE* s = stack_value(m->signatures, i);
      all = s != nullptr && s->signature_status > 0;
    }
    if (!all) {
      FORM_ERR(F, FORM_R_SIGNATURE_FORMAT_ERROR);
      ok = false;
    }
  }
  X509_STORE_free(store);
  CMS_free(m);
  return ok ? FORM_OK : FORM_SIGNATURE_FAILURE;
}

int verify_by_key(const char* data, int len, const char* block, EVP_PKEY* key, int* version_out, X509* cert,
                  uint64_t flags, BUFFER** signed_out) {
  // key and cert may be NULL here: versions 1 and 2 need the key, versions 3 to 5 the certificate,
  // and the function for each version checks its own.
  if (data == nullptr || block == nullptr || version_out == nullptr) return FORM_SIGNATURE_FAILURE;
  // The version is stored before its range is checked, so a caller sees 0 for a block that could
  // not be read.
  const int version = FORM_get_version(block);
  *version_out = version;
  if (version < 1 || version > 5) {
    FORM_ERR(FORM_F_FORM_VERIFY, FORM_R_UNKNOWN_SIGNATURE_VERSION);
    return FORM_SIGNATURE_FAILURE;
  }
  const std::string given = form_text(data, len);
  const bool reescape = (flags & FORM_FLAG_REESCAPE) != 0;
  std::string checked;
  int r = FORM_SIGNATURE_FAILURE;
  switch (version) {
    case 1:
      checked = form_unescape(given);
      r = verify_v12(checked, block, key);
      break;
    case 2:
      checked = given;
      r = verify_v12(checked, block, key);
      break;
    case 3:
      checked = given;
      r = verify_cms(checked, block, cert, flags);
      break;
    case 4:
      if (!reescape) {
        checked = given;
        r = verify_cms(checked, block, cert, flags);
        break;
      } else {
        FormTable t;
        // The result can be ignored, since a parse that is not strict does not fail. A further '='
        // stays in the value and is escaped with it.
        form_parse(given, false, &t);
        // The signer's escaping is not known, so each set is tried in turn. The value "a@*"
        // becomes "a@*", then "a%40*", then "a%40%2A"; the first form that verifies ends the
        // search.
        for (const char* safe : kSafeSets) {
          FormTable e;
          for (const FormItem& i : t)
            e.push_back({form_escape(i.key.substr(0, i.key.size() - 1), safe) + "=", form_escape(i.value, safe)});
          if (verify_cms(form_merge(e, false), block, cert, flags) == FORM_OK) return FORM_OK;
          // Drops the errors of the failed attempt, so that a later success leaves none of them
          // behind. It empties the whole queue, including entries from before this call.
          ERR_clear_error();
        }
        FORM_ERR(FORM_F_FORM_VERIFY, FORM_R_ERROR_VERIFYING);
        return FORM_SIGNATURE_FAILURE;
      }
    case 5:
      checked = reescape ? given : form_unescape(given);
      r = verify_cms(checked, block, cert, flags);
      break;
  }
  // The reason added here comes after any more exact one that the version's own check has queued.
  if (r != FORM_OK) {
    FORM_ERR(FORM_F_FORM_VERIFY, FORM_R_ERROR_VERIFYING);
    return FORM_SIGNATURE_FAILURE;
  }
  // A buffer already present in *signed_out is left as it is; the new one belongs to the caller.
  if (signed_out != nullptr && *signed_out == nullptr) {
    *signed_out = BUFFER_fill(checked.data(), static_cast<int>(checked.size()));
    if (*signed_out == nullptr) {
      FORM_ERR(FORM_F_FORM_VERIFY, ERR_R_MALLOC_FAILURE);
      return FORM_SIGNATURE_FAILURE;
    }
  }
  return FORM_OK;
}

}  // namespace

int FORM_sign(const char* data, int len, char** out, X509* cert, EVP_PKEY* key, int version) {
  // The strings and tables inside sign throw when memory runs out. Here that becomes an error
  // code, and *out has not been touched by then.
  try {
    return sign(data, len, out, cert, key, version);
  } catch (const std::bad_alloc&) {
    FORM_ERR(FORM_F_FORM_SIGN, ERR_R_MALLOC_FAILURE);
    return FORM_SIGNING_ERROR;
  }
}

int FORM_verify_by_key(const char* data, int len, const char* block, EVP_PKEY* key, int* version_out, X509* cert,
                       uint64_t flags, BUFFER** signed_out) {
  try {
    return verify_by_key(data, len, block, key, version_out, cert, flags, signed_out);
  } catch (const std::bad_alloc&) {
    FORM_ERR(FORM_F_FORM_VERIFY, ERR_R_MALLOC_FAILURE);
    return FORM_SIGNATURE_FAILURE;
  }
}

int FORM_verify_ex(const char* data, int len, const char* block, X509* cert, int* version_out, uint64_t flags,
                   BUFFER** signed_out) {
  // Both the key and the certificate are passed on, because the version, and with it the one that
  // is needed, is not known until the block is read. The key is released below whatever the
  // result.
  EVP_PKEY* key = cert != nullptr ? X509_get_pubkey(cert) : nullptr;
  const int r = FORM_verify_by_key(data, len, block, key, version_out, cert, flags, signed_out);
  EVP_PKEY_free(key);
  return r;
}

int FORM_verify(const char* data, int len, const char* block, X509* cert, int* version_out) {
  return FORM_verify_ex(data, len, block, cert, version_out, 0, nullptr);
}

int FORM_verify_by_request_ex(const char* data, int len, const char* block, X509_REQ* req, int* version_out,
                              uint64_t flags) {
  EVP_PKEY* key = req != nullptr ? X509_REQ_get_pubkey(req) : nullptr;
  // With no certificate to pass, a block of versions 3 to 5 stops at the first check of
  // verify_cms.
  const int r = FORM_verify_by_key(data, len, block, key, version_out, nullptr, flags, nullptr);
  EVP_PKEY_free(key);
  return r;
}

int FORM_verify_by_request(const char* data, int len, const char* block, X509_REQ* req, int* version_out) {
  return FORM_verify_by_request_ex(data, len, block, req, version_out, 0);
}

}  // namespace vorna
