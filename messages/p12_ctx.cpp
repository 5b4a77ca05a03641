// The PKCS#12 builder and reader context.
#include "messages/p12_ctx.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "certmodel/finger_print.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/asn1_lib.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "keystore/pse_record.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/names.hpp"

namespace vorna {

namespace {

// Builds and reads PKCS#12 files around one P12_CTX. For writing, the push functions turn
// certificates, CRLs and keys into safe bags held in three lists, and P12_CTX_write_bio packs each
// non-empty list into its own PKCS7 safe, adds the MAC and encodes the result. For reading,
// P12_CTX_read_bio checks the MAC, P12_CTX_parse opens the safes, get_bags sorts their bags into
// the same three lists, and P12_CTX_get_info decodes them into P12_INFO entries. Passwords,
// digests and iteration counts live in the context, so they have to be set before the call that
// uses them.
int obj_nid(const ASN1_OBJECT* o) { return o == nullptr ? NID_undef : OBJ_obj2nid(o); }

// Returns 0 so that a caller can record the error and leave in one statement. Where a more exact
// error is raised first, this one follows it.
int fail(int func) {
  VORNA_ERR(ERR_LIB_PKCS12, func, ERR_R_INTERNAL_ERROR);
  return 0;
}

// *len is the length without the terminator, as set_password stores it. The wipe covers one byte
// more, so a 6-character password clears 7 bytes. Resetting pointer and length lets the slot be
// filled or released again.
void wipe_free(char** p, int* len) {
  if (*p != nullptr) {
    secure_zero(*p, static_cast<size_t>(*len) + 1);
    std::free(*p);
  }
  *p = nullptr;
  *len = 0;
}

int set_password(char** slot, int* slotlen, const char* pass, int passlen, int func) {
  // A null password counts as success and leaves the slot as it was. An empty string, by contrast,
  // stores a password that is set but has length 0.
  if (pass == nullptr) return 1;
  wipe_free(slot, slotlen);
  // A length below 1 means the text is NUL-terminated. A positive length is taken as given, so
  // pass needs no terminator then; the copy gets one.
  if (passlen < 1) passlen = static_cast<int>(std::strlen(pass));
  auto* copy = static_cast<char*>(std::malloc(static_cast<size_t>(passlen) + 1));
  if (copy == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS12, func, ERR_R_MALLOC_FAILURE);
    return fail(func);
  }
  std::memcpy(copy, pass, static_cast<size_t>(passlen));
  copy[passlen] = 0;
  *slot = copy;
  *slotlen = passlen;
  return 1;
}

// The list is created at the first push, so a null list means no bag of that kind. On false the
// bag has not been taken over and the caller still has to free it.
bool push(Stack<PKCS12_SAFEBAG>** list, PKCS12_SAFEBAG* bag) {
  if (*list == nullptr && (*list = stack_new<PKCS12_SAFEBAG>()) == nullptr) return false;
  return stack_push(*list, bag) != 0;
}

bool add_names(PKCS12_SAFEBAG* bag, const char* name, const unsigned char* id, unsigned int idlen) {
  if (name != nullptr && !PKCS12_add_friendlyname_asc(bag, name, -1)) return false;
  if (id != nullptr && !PKCS12_add_localkeyid(bag, id, static_cast<int>(idlen))) return false;
  return true;
}

int push_cert(P12_CTX* ctx, X509* x, const char* name, const EVP_MD* md, bool with_id, int func) {
  if (ctx == nullptr || x == nullptr) return fail(func);
  unsigned char id[EVP_MAX_MD_SIZE];
  unsigned int idlen = 0;
  // A digest passed in wins over ctx->keyid_md. If both are null the certificate simply gets no
  // localKeyID, but a digest that is there and fails ends the push.
  if (md == nullptr) md = ctx->keyid_md;
  if (with_id && md != nullptr && X509_get_keyid(x, md, id, &idlen) != 1) return fail(func);
  PKCS12_SAFEBAG* bag = PKCS12_x5092certbag(x);
  if (bag == nullptr || !add_names(bag, name, with_id && md != nullptr ? id : nullptr, idlen) ||
      !push(&ctx->certs, bag)) {
    // push is the last test in the condition, so in this branch the bag is in no list yet and
    // freeing it leaves no dangling entry.
    PKCS12_SAFEBAG_free(bag);
    return fail(func);
  }
  return 1;
}

// The password for the MAC: the MAC password, else the password, else empty.
void mac_password(const P12_CTX* ctx, const char** pass, int* len) {
  // A MAC password that is set but empty is not null, so it still wins over ctx->pass. The pointer
  // handed out belongs to the context and is valid only until that password is replaced or the
  // context is freed.
  if (ctx->mac_pass != nullptr) {
    *pass = ctx->mac_pass;
    *len = ctx->mac_passlen;
  } else if (ctx->pass != nullptr) {
    *pass = ctx->pass;
    *len = ctx->passlen;
  } else {
    *pass = "";
    *len = 0;
  }
}

PKCS7* pack_safe(const P12_CTX* ctx, Stack<PKCS12_SAFEBAG>* bags) {
  // A nid_cert of 0 puts certificates and CRLs into an unencrypted data safe. Otherwise they are
  // encrypted under ctx->pass, or the empty password if none is set.
  if (ctx->nid_cert == 0) return PKCS12_pack_p7data(bags);
  return PKCS12_pack_p7encdata(ctx->nid_cert, ctx->pass != nullptr ? ctx->pass : "", ctx->passlen, nullptr,
                               PKCS12_SALT_LEN, ctx->iter > 0 ? ctx->iter : PKCS12_DEFAULT_ITER, bags);
}

}  // namespace

// ---- entries ----

P12_INFO* P12_INFO_new() {
  auto* i = static_cast<P12_INFO*>(std::calloc(1, sizeof(P12_INFO)));
  if (i == nullptr) VORNA_ERR(ERR_LIB_PKCS12, P12_F_P12_INFO_NEW, ERR_R_MALLOC_FAILURE);
  return i;
}

void P12_INFO_free(P12_INFO* info) {
  if (info == nullptr) return;
  // type selects the function that frees obj, so it must match what obj really points to. A new
  // entry has type 0 from calloc and reaches the default branch, which leaves obj alone.
  switch (info->type) {
    case P12_INFO_X509:
      X509_free(static_cast<X509*>(info->obj));
      break;
    case P12_INFO_CRL:
      X509_CRL_free(static_cast<X509_CRL*>(info->obj));
      break;
    case P12_INFO_PKEY:
      EVP_PKEY_free(static_cast<EVP_PKEY*>(info->obj));
      break;
    case P12_INFO_ENCKEY:
      BUFFER_free(static_cast<BUFFER*>(info->obj));
      break;
    default:
      break;
  }
  std::free(info->name);
  std::free(info->keyid);
  std::free(info);
}

// The name and key id are copied, but obj itself is taken over, and only on success. When 0 is
// returned the caller still owns obj and must free it.
int P12_INFO_add(P12_CTX* ctx, int type, const char* name, const unsigned char* keyid, int keyid_len, void* obj) {
  auto bad = [] {
    VORNA_ERR(ERR_LIB_PKCS12, P12_F_P12_INFO_ADD, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  };
  if (ctx == nullptr || obj == nullptr) return bad();
  P12_INFO* info = P12_INFO_new();
  if (info == nullptr) return bad();
  if (name != nullptr && (info->name = strdup(name)) == nullptr) {
    P12_INFO_free(info);
    return bad();
  }
  if (keyid != nullptr && keyid_len > 0) {
    if ((info->keyid = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(keyid_len)))) == nullptr) {
      P12_INFO_free(info);
      return bad();
    }
    std::memcpy(info->keyid, keyid, static_cast<size_t>(keyid_len));
    info->keyid_len = keyid_len;
  }
  if ((ctx->info == nullptr && (ctx->info = stack_new<P12_INFO>()) == nullptr) || !stack_push(ctx->info, info)) {
    P12_INFO_free(info);
    return bad();
  }
  // Set only once the entry is in the list. If they were set earlier, P12_INFO_free on a failure
  // path above would free obj, and the caller, which still owns it then, would free it a second
  // time.
  info->type = type;
  info->obj = obj;
  return 1;
}

// ---- context ----

P12_CTX* P12_CTX_new() {
  auto* c = static_cast<P12_CTX*>(std::calloc(1, sizeof(P12_CTX)));
  if (c == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS12, P12_F_P12_CTX_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // calloc has left the lists, the passwords and the PSE null, which the other functions take as
  // nothing set, so only fields with a non-zero default are filled here.
  c->nid_cert = NID_pbeWithSHA1And40BitRC2_CBC;
  c->nid_key = NID_pbeWithSHA1And3_KeyTripleDES_CBC;
  c->iter = PKCS12_DEFAULT_ITER;
  c->mac_iter = PKCS12_DEFAULT_ITER;
  c->mac_md = EVP_sha1();
  c->keyid_md = EVP_sha1();
  return c;
}

void P12_CTX_free(P12_CTX* ctx) {
  if (ctx == nullptr) return;
  wipe_free(&ctx->pass, &ctx->passlen);
  wipe_free(&ctx->mac_pass, &ctx->mac_passlen);
  PKCS12_SAFEBAGS_free(ctx->certs);
  PKCS12_SAFEBAGS_free(ctx->keys);
  PKCS12_SAFEBAGS_free(ctx->crls);
  // The entries own their decoded objects, so an X509 or key taken from ctx->info must not be used
  // after this unless the caller holds its own reference.
  stack_pop_free(ctx->info, &P12_INFO_free);
  PSE_free(ctx->pse);
  secure_zero(ctx, sizeof *ctx);
  std::free(ctx);
}

void P12_CTX_set_nid_cert(P12_CTX* ctx, int nid) {
  if (ctx != nullptr) ctx->nid_cert = nid;
}
void P12_CTX_set_default_nid_key(P12_CTX* ctx, int nid) {
  if (ctx != nullptr) ctx->nid_key = nid;
}
void P12_CTX_set_iter(P12_CTX* ctx, int iter) {
  if (ctx != nullptr) ctx->iter = iter;
}
void P12_CTX_set_mac_iter(P12_CTX* ctx, int iter) {
  if (ctx != nullptr) ctx->mac_iter = iter;
}
void P12_CTX_set_mac_md(P12_CTX* ctx, const EVP_MD* md) {
  if (ctx != nullptr) ctx->mac_md = md;
}
void P12_CTX_set_default_keyid_md(P12_CTX* ctx, const EVP_MD* md) {
  if (ctx != nullptr) ctx->keyid_md = md;
}
void P12_CTX_set_pse(P12_CTX* ctx, PSE* pse) {
  if (ctx == nullptr) return;
  PSE_free(ctx->pse);
  // The context owns what PSE_dup returns and frees it in P12_CTX_free. Passing null just drops
  // the earlier one.
  ctx->pse = pse != nullptr ? PSE_dup(pse) : nullptr;
}

// This password encrypts the certificate and CRL safes on writing and opens encrypted safes and
// shrouded keys on reading. Keys being pushed do not use it; P12_CTX_push_EVP_PKEY takes its own.
int P12_CTX_set_default_password(P12_CTX* ctx, const char* pass, int passlen) {
  if (ctx == nullptr) return fail(P12_F_P12_CTX_SET_DEFAULT_PASSWORD);
  return set_password(&ctx->pass, &ctx->passlen, pass, passlen, P12_F_P12_CTX_SET_DEFAULT_PASSWORD);
}

int P12_CTX_set_mac_password(P12_CTX* ctx, const char* pass, int passlen) {
  if (ctx == nullptr) return fail(P12_F_P12_CTX_SET_MAC_PASSWORD);
  return set_password(&ctx->mac_pass, &ctx->mac_passlen, pass, passlen, P12_F_P12_CTX_SET_MAC_PASSWORD);
}

// ---- pushes ----

int P12_CTX_push_X509(P12_CTX* ctx, X509* x, const char* name, const EVP_MD* md) {
  return push_cert(ctx, x, name, md, true, P12_F_P12_CTX_PUSH_X509);
}

int P12_CTX_push_X509_ca(P12_CTX* ctx, X509* x, const char* name) {
  // No localKeyID is written here: in PKCS#12 that attribute pairs a certificate with its private
  // key.
  return push_cert(ctx, x, name, nullptr, false, P12_F_P12_CTX_PUSH_X509_CA);
}

int P12_CTX_push_X509_CRL(P12_CTX* ctx, X509_CRL* crl, const char* name) {
  if (ctx == nullptr || crl == nullptr) return fail(P12_F_P12_CTX_PUSH_X509_CRL);
  PKCS12_SAFEBAG* bag = PKCS12_x509crl2certbag(crl);
  if (bag == nullptr || !add_names(bag, name, nullptr, 0) || !push(&ctx->crls, bag)) {
    PKCS12_SAFEBAG_free(bag);
    return fail(P12_F_P12_CTX_PUSH_X509_CRL);
  }
  return 1;
}

// The key is encrypted at once, with the password given here, so later changes to the context's
// password or key algorithm do not affect bags already pushed.
int P12_CTX_push_EVP_PKEY(P12_CTX* ctx, EVP_PKEY* key, const char* name, const EVP_MD* md, int pbe_nid,
                          const char* pass, int passlen, int usage) {
  if (ctx == nullptr || key == nullptr) return fail(P12_F_P12_CTX_PUSH_EVP_PKEY);
  // A key in the clear never goes out unencrypted.
  if (pass == nullptr && !EVP_PKEY_is_pse(key)) return fail(P12_F_P12_CTX_PUSH_EVP_PKEY);
  if (md == nullptr) md = ctx->keyid_md;
  unsigned char id[EVP_MAX_MD_SIZE];
  unsigned int idlen = 0;
  if (md != nullptr && EVP_PKEY_get_keyid(key, md, id, &idlen) != 1) return fail(P12_F_P12_CTX_PUSH_EVP_PKEY);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (p8 == nullptr || (usage != 0 && !PKCS8_add_keyusage(p8, usage))) {
    PKCS8_PRIV_KEY_INFO_free(p8);
    return fail(P12_F_P12_CTX_PUSH_EVP_PKEY);
  }
  PKCS12_SAFEBAG* bag = nullptr;
  if (pass != nullptr) {
    // The 0 is replaced in the context itself, so a later write also sees 1 when it encrypts the
    // certificate and CRL safes.
    if (ctx->iter == 0) ctx->iter = 1;
    bag = PKCS12_MAKE_SHKEYBAG(pbe_nid != 0 ? pbe_nid : ctx->nid_key, pass, passlen, nullptr, PKCS12_SALT_LEN,
                               ctx->iter, p8);
    // The shrouded bag holds only the encrypted form, so p8 is released whether or not the bag was
    // made.
    PKCS8_PRIV_KEY_INFO_free(p8);
  } else {
    bag = PKCS12_MAKE_KEYBAG(p8);
    // A plain key bag keeps p8 and frees it with itself, so p8 is freed here only if no bag was
    // made.
    if (bag == nullptr) PKCS8_PRIV_KEY_INFO_free(p8);
  }
  if (bag == nullptr || !add_names(bag, name, md != nullptr ? id : nullptr, idlen) || !push(&ctx->keys, bag)) {
    PKCS12_SAFEBAG_free(bag);
    return fail(P12_F_P12_CTX_PUSH_EVP_PKEY);
  }
  return 1;
}

// ---- writing ----

int P12_CTX_write_bio(::BIO* bp, P12_CTX* ctx) {
  if (bp == nullptr || ctx == nullptr) return fail(P12_F_P12_CTX_WRITE_BIO);
  struct SafesFree {
    void operator()(Stack<PKCS7>* s) const { stack_pop_free(s, &PKCS7_free); }
  };
  std::unique_ptr<Stack<PKCS7>, SafesFree> safes(stack_new<PKCS7>());
  if (safes == nullptr) return fail(P12_F_P12_CTX_WRITE_BIO);
  // Takes over p7 in either case: it ends up in safes or is freed. A null from a failed pack is
  // handled the same way as a failed push.
  auto add = [&](PKCS7* p7) {
    if (p7 != nullptr && stack_push(safes.get(), p7)) return true;
    PKCS7_free(p7);
    return false;
  };
  if (stack_num(ctx->certs) > 0 && !add(pack_safe(ctx, ctx->certs))) return fail(P12_F_P12_CTX_WRITE_BIO);
  if (stack_num(ctx->crls) > 0 && !add(pack_safe(ctx, ctx->crls))) return fail(P12_F_P12_CTX_WRITE_BIO);
  // Keys go into a plain data safe because each shrouded bag already carries its own encryption.
  if (stack_num(ctx->keys) > 0 && !add(PKCS12_pack_p7data(ctx->keys))) return fail(P12_F_P12_CTX_WRITE_BIO);
  std::unique_ptr<PKCS12, void (*)(PKCS12*)> p12(PKCS12_init(NID_pkcs7_data), &PKCS12_free);
  // This has to come before PKCS12_set_mac, since the MAC is computed over the packed safes.
  if (p12 == nullptr || !PKCS12_pack_authsafes(p12.get(), safes.get())) return fail(P12_F_P12_CTX_WRITE_BIO);
  if (ctx->mac_md != nullptr) {
    const char* mp = nullptr;
    int ml = 0;
    mac_password(ctx, &mp, &ml);
    if (ctx->mac_iter == 0) ctx->mac_iter = 1;
    if (!PKCS12_set_mac(p12.get(), mp, ml, nullptr, PKCS12_SALT_LEN, ctx->mac_iter, ctx->mac_md)) {
      VORNA_ERR(ERR_LIB_PKCS12, P12_F_P12_CTX_WRITE_BIO, PKCS12_R_MAC_GENERATION_ERROR);
      return fail(P12_F_P12_CTX_WRITE_BIO);
    }
  }
  if (vorna::i2d_PKCS12_bio(bp, p12.get()) != 1) return fail(P12_F_P12_CTX_WRITE_BIO);
  return 1;
}

// ---- reading ----

namespace {

int get_bags(P12_CTX* ctx, Stack<PKCS12_SAFEBAG>* bags, int depth) {
  // Nested safeContentsBags are followed only this deep.
  if (depth > PKCS12_MAX_BAG_DEPTH) return fail(P12_F_P12_CTX_GET_BAGS);
  while (stack_num(bags) > 0) {
    // Bags are taken from the end, so the order is reversed: A, B, C arrive in the lists as C, B,
    // A. Each bag removed is then moved to a list or freed, and after a failure those not yet
    // reached stay in bags for the caller to free.
    PKCS12_SAFEBAG* bag = stack_delete(bags, stack_num(bags) - 1);
    Stack<PKCS12_SAFEBAG>** list = nullptr;
    switch (obj_nid(bag->type)) {
      case NID_keyBag:
      case NID_pkcs8ShroudedKeyBag:
        list = &ctx->keys;
        break;
      case NID_certBag:
        list = &ctx->certs;
        break;
      case NID_crlBag:
        list = &ctx->crls;
        break;
      case NID_safeContentsBag: {
        // The nested call takes bags out of value.safes, so freeing the outer bag afterwards does
        // not free those that have moved to the context.
        const int ok = bag->value.safes == nullptr || get_bags(ctx, bag->value.safes, depth + 1);
        PKCS12_SAFEBAG_free(bag);
        if (!ok) return fail(P12_F_P12_CTX_GET_BAGS);
        continue;
      }
      default:
        // Bags of other types are dropped without an error, so they do not stop the rest of the
        // file from being read.
        PKCS12_SAFEBAG_free(bag);
        continue;
    }
    if (!push(list, bag)) {
      PKCS12_SAFEBAG_free(bag);
      return fail(P12_F_P12_CTX_GET_BAGS);
    }
  }
  return 1;
}

// Adds one entry for a bag; false ends the reading.
bool info_of(P12_CTX* ctx, PKCS12_SAFEBAG* bag, int type, void* obj) {
  char* name = PKCS12_get_friendlyname(bag, nullptr);
  int idlen = 0;
  const unsigned char* id = PKCS12_get_localkeyid(bag, &idlen);
  // P12_INFO_add copies both name and id, so the name can be freed right after, and id need not
  // outlive the bag.
  const int ok = P12_INFO_add(ctx, type, name, id, idlen, obj);
  std::free(name);
  return ok == 1;
}

}  // namespace

int P12_CTX_get_bags(P12_CTX* ctx, Stack<PKCS12_SAFEBAG>* bags) {
  if (ctx == nullptr || bags == nullptr) return fail(P12_F_P12_CTX_GET_BAGS);
  return get_bags(ctx, bags, 1);
}

int P12_CTX_get_info(P12_CTX* ctx, int flags) {
  if (ctx == nullptr) return fail(P12_F_P12_CTX_GET_INFO);
  // The loops cover every bag in the context, including ones pushed or read earlier, and ctx->info
  // is not emptied first. A second call on the same context therefore adds entries for the same
  // bags again.
  for (int i = 0, n = stack_num(ctx->certs); i < n; ++i) {
    PKCS12_SAFEBAG* bag = stack_value(ctx->certs, i);
    if (obj_nid(bag->type) != NID_certBag || bag->value.bag == nullptr ||
        obj_nid(bag->value.bag->type) != NID_x509Certificate)
      continue;
    X509* x = PKCS12_certbag2x509(bag);
    if (x == nullptr || !info_of(ctx, bag, P12_INFO_X509, x)) {
      // The entry takes over x only on success, so after a failure it still has to be freed here.
      // The loops below follow the same rule for CRLs, keys and buffers.
      X509_free(x);
      return fail(P12_F_P12_CTX_GET_INFO);
    }
  }
  for (int i = 0, n = stack_num(ctx->crls); i < n; ++i) {
    PKCS12_SAFEBAG* bag = stack_value(ctx->crls, i);
    if (obj_nid(bag->type) != NID_crlBag || bag->value.bag == nullptr ||
        obj_nid(bag->value.bag->type) != NID_x509Crl)
      continue;
    X509_CRL* crl = PKCS12_certbag2x509crl(bag);
    if (crl == nullptr || !info_of(ctx, bag, P12_INFO_CRL, crl)) {
      X509_CRL_free(crl);
      return fail(P12_F_P12_CTX_GET_INFO);
    }
  }
  for (int i = 0, n = stack_num(ctx->keys); i < n; ++i) {
    PKCS12_SAFEBAG* bag = stack_value(ctx->keys, i);
    const int type = obj_nid(bag->type);
    if (type == NID_keyBag) {
      EVP_PKEY* k = bag->value.keybag != nullptr ? EVP_PKCS82PKEY(bag->value.keybag) : nullptr;
      if (k == nullptr || !info_of(ctx, bag, P12_INFO_PKEY, k)) {
        EVP_PKEY_free(k);
        return fail(P12_F_P12_CTX_GET_INFO);
      }
    } else if (type == NID_pkcs8ShroudedKeyBag) {
      // With this flag the encrypted octets are stored as they are and no password is needed for
      // the key. Without it, a single key that cannot be decrypted ends the whole reading.
      if (flags & P12_FLAG_KEEP_ENCRYPTED) {
        const ::ASN1_STRING* enc = bag->value.shkeybag != nullptr ? bag->value.shkeybag->digest : nullptr;
        BUFFER* b = enc != nullptr ? BUFFER_fill(::ASN1_STRING_get0_data(enc), ::ASN1_STRING_length(enc)) : nullptr;
        if (b == nullptr || !info_of(ctx, bag, P12_INFO_ENCKEY, b)) {
          BUFFER_free(b);
          return fail(P12_F_P12_CTX_GET_INFO);
        }
        continue;
      }
      PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, ctx->pass != nullptr ? ctx->pass : "", ctx->passlen);
      EVP_PKEY* k = p8 != nullptr ? EVP_PKCS82PKEY(p8) : nullptr;
      PKCS8_PRIV_KEY_INFO_free(p8);
      if (k == nullptr || !info_of(ctx, bag, P12_INFO_PKEY, k)) {
        EVP_PKEY_free(k);
        return fail(P12_F_P12_CTX_GET_INFO);
      }
    }
  }
  return 1;
}

// Does not look at the MAC, which P12_CTX_read_bio checks before calling this. Entries added
// before a failure stay in the context.
int P12_CTX_parse(P12_CTX* ctx, PKCS12* p12, int flags) {
  if (ctx == nullptr || p12 == nullptr) return fail(P12_F_P12_CTX_PARSE);
  struct SafesFree {
    void operator()(Stack<PKCS7>* s) const { stack_pop_free(s, &PKCS7_free); }
  };
  std::unique_ptr<Stack<PKCS7>, SafesFree> safes(PKCS12_unpack_authsafes(p12));
  if (safes == nullptr) return fail(P12_F_P12_CTX_PARSE);
  for (int i = 0, n = stack_num(safes.get()); i < n; ++i) {
    PKCS7* p7 = stack_value(safes.get(), i);
    Stack<PKCS12_SAFEBAG>* bags = nullptr;
    const int type = obj_nid(p7->type);
    if (type == NID_pkcs7_data)
      bags = PKCS12_unpack_p7data(p7);
    else if (type == NID_encryptedData)
      bags = PKCS12_unpack_p7encdata(p7, ctx->pass != nullptr ? ctx->pass : "", ctx->passlen);
    else
      continue;
    const int ok = bags != nullptr && P12_CTX_get_bags(ctx, bags);
    // By now the bags wanted have moved to the context's lists, so this releases the stack and
    // whatever a failure left in it.
    PKCS12_SAFEBAGS_free(bags);
    if (!ok) return fail(P12_F_P12_CTX_PARSE);
  }
  if (!P12_CTX_get_info(ctx, flags)) return fail(P12_F_P12_CTX_PARSE);
  return 1;
}

int P12_CTX_read_bio(::BIO* bp, P12_CTX* ctx, int flags) {
  if (bp == nullptr || ctx == nullptr) return fail(P12_F_P12_CTX_READ_BIO);
  std::unique_ptr<PKCS12, void (*)(PKCS12*)> p12(vorna::d2i_PKCS12_bio(bp, nullptr), &vorna::PKCS12_free);
  if (p12 == nullptr) return fail(P12_F_P12_CTX_READ_BIO);
  if (p12->mac != nullptr && !(flags & P12_FLAG_NO_MAC_CHECK)) {
    const char* mp = nullptr;
    int ml = 0;
    // Checked before any safe is opened, so a wrong password normally shows up as
    // PKCS12_R_MAC_VERIFY_FAILURE and not as a decryption error.
    mac_password(ctx, &mp, &ml);
    if (!PKCS12_verify_mac(p12.get(), mp, ml)) {
      VORNA_ERR(ERR_LIB_PKCS12, P12_F_P12_CTX_READ_BIO, PKCS12_R_MAC_VERIFY_FAILURE);
      return fail(P12_F_P12_CTX_READ_BIO);
    }
  }
  if (!P12_CTX_parse(ctx, p12.get(), flags)) return fail(P12_F_P12_CTX_READ_BIO);
  return 1;
}

}  // namespace vorna
