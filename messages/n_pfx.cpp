// PFX objects over the PKCS#12 context.
#include "messages/n_pfx.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "certmodel/cert_split.hpp"
#include "certmodel/crl.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/osrand.hpp"
#include "keystore/cadb_err.hpp"
#include "keystore/pkey.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/names.hpp"

namespace vorna {

namespace {

void put(int func, int reason) { VORNA_ERR(ERR_LIB_CADB, func, reason); }

int fail(int func) {
  put(func, ERR_R_INTERNAL_ERROR);
  return 0;
}

// The second entry that closes a failed write or read.
void close_fail(int func) {
  put(func, ERR_R_INTERNAL_ERROR);
  put(func, CADB_R_NESTED);
}

// The digest registered under the NID's short name, or NULL.
const EVP_MD* digest_of(int nid) {
  const char* sn = OBJ_nid2sn(nid);
  return sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
}

// The converted object of a context entry, or NULL when it does not convert.
void* convert(const P12_INFO* info, PSE* pse, int flags) {
  // The entry type decides what info->obj is cast to, so the two must agree. An unknown type gives
  // NULL, which PFX_read_ex treats as an entry to leave out.
  switch (info->type) {
    case P12_INFO_X509:
      return CERT_split(static_cast<X509*>(info->obj), -1);
    case P12_INFO_CRL:
      return CRL_split(static_cast<X509_CRL*>(info->obj), -1);
    case P12_INFO_PKEY: {
      // Light records refuse key types outside the record's list (66, 159, 66).
      auto* key = static_cast<EVP_PKEY*>(info->obj);
      // The light form is made without the PSE; only the full form receives it.
      return (flags & PFX_FLAG_LIGHT_KEYS) != 0 ? PKEY_split_light(key) : PKEY_split(key, pse, -1);
    }
    case P12_INFO_ENCKEY: {
      const auto* b = static_cast<const BUFFER*>(info->obj);
      return b != nullptr ? BUFFER_fill(b->data, b->length) : nullptr;
    }
    default:
      return nullptr;
  }
}

// PFX_read_ex calls this with a P12_INFO type and PFX_OBJ_free with a PFX_OBJ type, and append
// copies one into the other unchanged. The two sets of constants must therefore keep equal values.
// An object of an unknown type is not released.
void free_object(int type, void* obj) {
  switch (type) {
    case PFX_OBJ_CERT: CERT_free(static_cast<CERT*>(obj)); break;
    case PFX_OBJ_CRL: CRL_free(static_cast<CRL*>(obj)); break;
    case PFX_OBJ_PKEY: PKEY_free(static_cast<PKEY*>(obj)); break;
    case PFX_OBJ_ENCKEY: BUFFER_free(static_cast<BUFFER*>(obj)); break;
    default: break;
  }
}

// Appends an entry for obj (taken over on success).
bool append(PFX* pfx, const P12_INFO* info, void* obj) {
  PFX_OBJ* o = PFX_OBJ_new();
  if (o == nullptr) return false;
  o->type = info->type;
  // A missing name leaves o->name NULL and is no error; only a failed fill is. The key id below
  // works the same way, and an empty one also counts as missing.
  if (info->name != nullptr && (o->name = BUFFER_fill(info->name, -1)) == nullptr) {
    PFX_OBJ_free(o);
    return false;
  }
  if (info->keyid != nullptr && info->keyid_len > 0 &&
      (o->keyid = BUFFER_fill(info->keyid, info->keyid_len)) == nullptr) {
    PFX_OBJ_free(o);
    return false;
  }
  // The stack is created with the first entry, so pfx->objs stays NULL when nothing was converted.
  // A stack whose first push failed stays in pfx and goes with PFX_free.
  if ((pfx->objs == nullptr && (pfx->objs = stack_new<PFX_OBJ>()) == nullptr) || !stack_push(pfx->objs, o)) {
    PFX_OBJ_free(o);
    return false;
  }
  // The object is attached last, after every step that can fail. Until then PFX_OBJ_free on the
  // error paths sees a NULL obj, so the caller still owns the object and frees it exactly once.
  o->obj = obj;
  return true;
}

}  // namespace

PFX* PFX_new() {
  auto* p = static_cast<PFX*>(std::calloc(1, sizeof(PFX)));
  if (p == nullptr || (p->ctx = P12_CTX_new()) == nullptr) {
    std::free(p);
    put(CADB_F_PFX_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // This is the starting digest for key ids; PFX_set_keyid_alg replaces it.
  P12_CTX_set_default_keyid_md(p->ctx, EVP_rus_hash());
  return p;
}

void PFX_free(PFX* pfx) {
  if (pfx == nullptr) return;
  stack_pop_free(pfx->objs, PFX_OBJ_free);
  P12_CTX_free(pfx->ctx);
  std::free(pfx);
}

PFX_OBJ* PFX_OBJ_new() {
  auto* o = static_cast<PFX_OBJ*>(std::calloc(1, sizeof(PFX_OBJ)));
  if (o == nullptr) put(CADB_F_PFX_OBJ_NEW, ERR_R_MALLOC_FAILURE);
  return o;
}

void PFX_OBJ_free(PFX_OBJ* obj) {
  if (obj == nullptr) return;
  // The type selects the release function and the pointers are needed for the releases, so the
  // wipe has to come after all three.
  free_object(obj->type, obj->obj);
  BUFFER_free(obj->name);
  BUFFER_free(obj->keyid);
  secure_zero(obj, sizeof *obj);
  std::free(obj);
}

int PFX_set_password(PFX* pfx, const char* pass, int passlen) {
  return pfx != nullptr ? P12_CTX_set_default_password(pfx->ctx, pass, passlen) : 0;
}

void PFX_set_pbe_algs(PFX* pfx, int cert_nid, int key_nid) {
  if (pfx == nullptr) return;
  P12_CTX_set_nid_cert(pfx->ctx, cert_nid);
  P12_CTX_set_default_nid_key(pfx->ctx, key_nid);
}

int PFX_set_mac_alg(PFX* pfx, int nid) {
  if (pfx == nullptr) return 0;
  // NID 0 clears the MAC digest and succeeds. Another NID without a registered digest returns 0
  // and leaves the earlier setting in place.
  if (nid == 0) {
    P12_CTX_set_mac_md(pfx->ctx, nullptr);
    return 1;
  }
  const EVP_MD* md = digest_of(nid);
  if (md == nullptr) return 0;
  P12_CTX_set_mac_md(pfx->ctx, md);
  return 1;
}

int PFX_set_keyid_alg(PFX* pfx, int nid) {
  if (pfx == nullptr) return 0;
  // Unlike in PFX_set_mac_alg, 0 has no special meaning here and goes through the lookup like any
  // other NID.
  const EVP_MD* md = digest_of(nid);
  if (md == nullptr) return 0;
  P12_CTX_set_default_keyid_md(pfx->ctx, md);
  return 1;
}

int PFX_add_CERT(PFX* pfx, CERT* cert, const char* name, int with_id) {
  if (pfx == nullptr || cert == nullptr || cert->x509 == nullptr) return fail(CADB_F_PFX_ADD_CERT);
  // Only the with_id form passes the context's key id digest, so a change of that digest must come
  // before the certificate is added.
  const int ok = with_id ? P12_CTX_push_X509(pfx->ctx, cert->x509, name, pfx->ctx->keyid_md)
                         : P12_CTX_push_X509_ca(pfx->ctx, cert->x509, name);
  return ok ? 1 : fail(CADB_F_PFX_ADD_CERT);
}

int PFX_add_CRL(PFX* pfx, CRL* crl, const char* name) {
  if (pfx == nullptr || crl == nullptr || crl->crl == nullptr) return fail(CADB_F_PFX_ADD_CRL);
  return P12_CTX_push_X509_CRL(pfx->ctx, crl->crl, name) ? 1 : fail(CADB_F_PFX_ADD_CRL);
}

int PFX_add_PKEY_ex(PFX* pfx, PKEY* pkey, PSE* pse, const char* name, const char* pass, int passlen) {
  if (pfx == nullptr || pkey == nullptr || pkey->key == nullptr) return fail(CADB_F_PFX_ADD_PKEY);
  EVP_PKEY* key = pkey->key;
  // The key is changed in place, so with a PSE the push below works on the opaque form. The
  // caller's key object must not be used elsewhere until it is changed back.
  if (pse != nullptr && !EVP_PKEY_encrypt_opaque(key, pse)) return fail(CADB_F_PFX_ADD_PKEY);
  int ok = P12_CTX_push_EVP_PKEY(pfx->ctx, key, name, nullptr, 0, pass, passlen, 0);
  // The key in memory goes back to its usual form whatever the push gave.
  if (pse != nullptr && !EVP_PKEY_decrypt_opaque(key, pse)) ok = 0;
  return ok ? 1 : fail(CADB_F_PFX_ADD_PKEY);
}

int PFX_add_PKEY(PFX* pfx, PKEY* pkey, PSE* pse, const char* name) {
  // Checked here as well because the call below already reads pfx->ctx for its arguments.
  if (pfx == nullptr) return fail(CADB_F_PFX_ADD_PKEY);
  // The password is taken from the context at this moment, so it has to be set before the key is
  // added.
  return PFX_add_PKEY_ex(pfx, pkey, pse, name, pfx->ctx->pass, pfx->ctx->passlen);
}

BUFFER* PFX_get(PFX* pfx) {
  if (pfx == nullptr) {
    close_fail(CADB_F_PFX_GET);
    return nullptr;
  }
  ::BIO* b = ::BIO_new(BIO_s_mem());
  BUFFER* out = nullptr;
  if (b != nullptr && P12_CTX_write_bio(b, pfx->ctx)) {
    char* p = nullptr;
    // The pointer refers to the memory BIO's own storage, so the result must be filled before the
    // BIO is freed. The length is checked against INT_MAX before the cast to int, and an empty
    // output counts as a failure.
    const long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
    if (p != nullptr && n > 0 && n < INT_MAX) out = BUFFER_fill(p, static_cast<int>(n));
  }
  ::BIO_free(b);
  if (out == nullptr) close_fail(CADB_F_PFX_GET);
  return out;
}

PFX* PFX_read_ex(const unsigned char* data, int len, const char* pass, int passlen, PSE* pse, int flags) {
  if (data == nullptr || len <= 0) {
    close_fail(CADB_F_PFX_READ);
    return nullptr;
  }
  ::BIO* b = ::BIO_new(BIO_s_mem());
  PFX* pfx = nullptr;
  // Each step runs only if the one before succeeded, so pfx can still be NULL when ok is false.
  bool ok = b != nullptr && ::BIO_write(b, data, len) == len && (pfx = PFX_new()) != nullptr;
  // A NULL pass skips this step and leaves the new context's password untouched.
  if (ok && pass != nullptr) ok = PFX_set_password(pfx, pass, passlen) == 1;
  if (ok) ok = P12_CTX_read_bio(b, pfx->ctx, flags) == 1;
  ::BIO_free(b);
  // With ok false the count is 0 and pfx->ctx is not touched, which matters because pfx may be
  // NULL then. Entries left out make no gap: if the second of three does not convert, ctx->info
  // has three entries and pfx->objs two, so an index in one is not valid for the other.
  for (int i = 0, n = ok ? stack_num(pfx->ctx->info) : 0; i < n && ok; ++i) {
    const P12_INFO* info = stack_value(pfx->ctx->info, i);
    void* obj = convert(info, pse, flags);
    if (obj == nullptr) continue;  // left out; reading goes on
    if (!append(pfx, info, obj)) {
      // A failed append did not take the object over, so it is released here by the entry's type.
      free_object(info->type, obj);
      ok = false;
    }
  }
  if (!ok) {
    // This also frees the entries appended before the failure; the caller gets all convertible
    // entries or nothing.
    PFX_free(pfx);
    close_fail(CADB_F_PFX_READ);
    return nullptr;
  }
  return pfx;
}

PFX* PFX_read(const unsigned char* data, int len, const char* pass, int passlen, PSE* pse) {
  // Without flags, private keys are converted in the full form with the PSE.
  return PFX_read_ex(data, len, pass, passlen, pse, 0);
}

}  // namespace vorna
