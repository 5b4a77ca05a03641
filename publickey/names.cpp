/*
 * Keeps one hash table that maps a name and a kind to a method record, or through an alias to
 * another name of that kind. Start-up registration enters digests under their object names and
 * extra aliases, and the typed getters resolve a name by following aliases until a record turns
 * up. The table appears with the first add and is freed by a cleanup that leaves it empty. One
 * mutex guards the table and the cleanup selector, so code already holding it must not call the
 * public functions.
 */
#include "publickey/names.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/lhash.hpp"
#include "core/obj.hpp"
#include "core/startup.hpp"
#include "publickey/evp_pbe.hpp"
#include "publickey/evp_sig.hpp"

namespace vorna {
namespace {

// The table owns the entry, which comes from malloc, but neither name nor data. With alias set,
// data points to the target's name as a C string rather than to a method record.
struct NameEntry {
  int type;  // kind
  int alias;
  const char* name;
  const void* data;
};

// Mixing in the kind lets a digest and a cipher share a name as separate entries. Hash and
// comparison must use the same two fields, or equal keys could land in different buckets.
unsigned long name_hash(const void* p) {
  const auto* e = static_cast<const NameEntry*>(p);
  return lh_strhash(e->name) ^ static_cast<unsigned long>(e->type);
}

int name_cmp(const void* a, const void* b) {
  const auto* x = static_cast<const NameEntry*>(a);
  const auto* y = static_cast<const NameEntry*>(b);
  if (x->type != y->type) return x->type - y->type;
  return std::strcmp(x->name, y->name);
}

// Look-ups update the table's counters, so every access takes the lock.
std::mutex names_lock;
LHASH* names = nullptr;

// Bounds the walk so that aliases forming a loop end in null instead of spinning under the lock.
// Ten steps allow eleven look-ups, the last of which must find a method record.
constexpr int kMaxAliasSteps = 10;

}  // namespace

// An alias target is not checked here, so it may be added later; it is resolved at each look-up.
int OBJ_NAME_add(const char* name, int type, const void* data) {
  if (name == nullptr || data == nullptr) return 0;
  auto* e = static_cast<NameEntry*>(std::malloc(sizeof(NameEntry)));
  if (e == nullptr) return 0;
  e->alias = (type & OBJ_NAME_ALIAS) != 0;
  e->type = type & ~OBJ_NAME_ALIAS;
  e->name = name;
  e->data = data;
  std::lock_guard<std::mutex> g(names_lock);
  if (names == nullptr) {
    names = lh_new(name_hash, name_cmp);
    if (names == nullptr) {
      std::free(e);
      return 0;
    }
  }
  void* old = lh_insert(names, e);
  // A returned entry is the one just replaced and is now ours to free. Null means either a new
  // name or a failed insert, and only the table's error field tells them apart.
  if (old != nullptr) {
    std::free(old);
  } else if (names->error) {
    std::free(e);
    return 0;
  }
  return 1;
}

const void* OBJ_NAME_get(const char* name, int type) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(names_lock);
  if (names == nullptr) return nullptr;
  NameEntry key{type & ~OBJ_NAME_ALIAS, 0, name, nullptr};
  for (int step = 0; step <= kMaxAliasSteps; ++step) {
    const auto* e = static_cast<const NameEntry*>(lh_retrieve(names, &key));
    if (e == nullptr) return nullptr;
    if (!e->alias) return e->data;
    // The kind in key stays the same, so a digest alias can't lead to a cipher.
    key.name = static_cast<const char*>(e->data);
  }
  return nullptr;
}

// Removes the entry itself without following aliases. Aliases that point at the name stay behind
// and resolve to null until it is added again.
int OBJ_NAME_remove(const char* name, int type) {
  if (name == nullptr) return 0;
  std::lock_guard<std::mutex> g(names_lock);
  if (names == nullptr) return 0;
  NameEntry key{type & ~OBJ_NAME_ALIAS, 0, name, nullptr};
  void* e = lh_delete(names, &key);
  std::free(e);
  return e != nullptr;
}

namespace {
// Carries the kind to the walk's callback, which receives nothing but the entry; it is written and
// read under names_lock.
int cleanup_type = 0;
void remove_of_type(void* p) {
  auto* e = static_cast<NameEntry*>(p);
  if (cleanup_type < 0 || e->type == cleanup_type) std::free(lh_delete(names, e));
}
}  // namespace

void OBJ_NAME_cleanup(int type) {
  std::lock_guard<std::mutex> g(names_lock);
  if (names == nullptr) return;
  cleanup_type = type;
  // No shrinking while the walk deletes.
  unsigned long down_load = names->down_load;
  names->down_load = 0;
  lh_doall(names, remove_of_type);
  names->down_load = down_load;
  // Entries of another kind keep the table alive; a later add creates a fresh table once it has
  // gone.
  if (type < 0 || lh_num_items(names) == 0) {
    lh_free(names);
    names = nullptr;
  }
}

// Without a short name nothing is entered, since the aliases need it as their target. The other
// names are optional, and one failed add makes the result 0 but does not undo the rest.
int EVP_add_digest(const EVP_MD* md) {
  if (md == nullptr) return 0;
  const char* sn = OBJ_nid2sn(md->type);
  const char* ln = OBJ_nid2ln(md->type);
  if (sn == nullptr) return 0;
  int ok = OBJ_NAME_add(sn, OBJ_NAME_TYPE_MD_METH, md);
  if (ln != nullptr) ok &= OBJ_NAME_add(ln, OBJ_NAME_TYPE_MD_METH, md);
  if (md->pkey_type != md->type) {
    const char* psn = OBJ_nid2sn(md->pkey_type);
    const char* pln = OBJ_nid2ln(md->pkey_type);
    if (psn != nullptr) ok &= OBJ_NAME_add(psn, OBJ_NAME_TYPE_MD_METH | OBJ_NAME_ALIAS, sn);
    if (pln != nullptr) ok &= OBJ_NAME_add(pln, OBJ_NAME_TYPE_MD_METH | OBJ_NAME_ALIAS, sn);
  }
  return ok;
}

// The existing name comes first and the new one second, the reverse of the order in OBJ_NAME_add.
int EVP_add_digest_alias(const char* name, const char* alias) {
  return OBJ_NAME_add(alias, OBJ_NAME_TYPE_MD_METH | OBJ_NAME_ALIAS, name);
}

int EVP_add_cipher_alias(const char* name, const char* alias) {
  return OBJ_NAME_add(alias, OBJ_NAME_TYPE_CIPHER_METH | OBJ_NAME_ALIAS, name);
}

const EVP_MD* EVP_get_digestbyname(const char* name) {
  return static_cast<const EVP_MD*>(OBJ_NAME_get(name, OBJ_NAME_TYPE_MD_METH));
}

const EVP_CIPHER* EVP_get_cipherbyname(const char* name) {
  return static_cast<const EVP_CIPHER*>(OBJ_NAME_get(name, OBJ_NAME_TYPE_CIPHER_METH));
}

void Corvel_add_all_algorithms() {
  Corvel_add_all_ciphers();
  Corvel_add_all_digests();
}

// Order matters: a later entry replaces an earlier one of the same name. Results of the single
// adds are not checked.
void Corvel_add_all_digests() {
  // MD2 is not offered (see evp_md_classic.cpp).
  EVP_add_digest(EVP_md5());
  EVP_add_digest_alias(SN_MD5, "ssl2-md5");
  EVP_add_digest_alias(SN_MD5, "ssl3-md5");
  // SHA (SHA-0) and DSS are not offered.
  EVP_add_digest(EVP_sha1());
  EVP_add_digest_alias(SN_SHA1, "ssl3-sha1");
  EVP_add_digest_alias(SN_RSA_SHA1, "RSA-SHA1-2");
  EVP_add_digest(EVP_dss1());
  EVP_add_digest_alias(SN_DSA_SHA1, "DSA-SHA1-old");
  EVP_add_digest_alias(SN_DSA_SHA1, "DSS1");
  EVP_add_digest_alias(SN_DSA_SHA1, "dss1");
  // MDC2 is not offered.
  EVP_add_digest(EVP_ripemd160());
  EVP_add_digest_alias(SN_RIPEMD160, "ripemd");
  EVP_add_digest_alias(SN_RIPEMD160, "rmd160");

  PKCS12_PBE_add();
  PKCS5_PBE_add();

  EVP_add_digest(EVP_rus_hash());
  EVP_add_digest_alias(SN_RUS_HASH, "r3411");
  EVP_add_digest_alias(SN_RUS_HASH, "rush");
  EVP_add_digest(EVP_ecgost());
  EVP_add_digest_alias(SN_ECR3410, "ecr3410");
  // Makes SN_ECR3410 itself an alias, replacing any entry it had, so a look-up that reaches it
  // goes on to SN_ECR3410_R3411.
  EVP_add_digest_alias(SN_ECR3410_R3411, SN_ECR3410);
  EVP_add_digest(EVP_cp_r3411_94());
  EVP_add_digest(EVP_cp_r3410_94());
  EVP_add_digest(EVP_cp_r3410_2001());
  EVP_add_digest(EVP_cp_gost28147_mac());
  // The signature-bound Streebog tables replace the names the byte-reversed
  // ones entered (the two are equal in content).
  EVP_add_digest(EVP_tc26_gost3411_2012_256_invert());
  EVP_add_digest(EVP_tc26_gost3411_2012_512_invert());
  EVP_add_digest(EVP_tc26_gost3410_2012_256());
  EVP_add_digest(EVP_tc26_gost3410_2012_512());

  EVP_add_digest(EVP_sha224());
  EVP_add_digest(EVP_sha256());
  EVP_add_digest(EVP_sha384());
  EVP_add_digest(EVP_sha512());
}

// The first call leaves the table in place while digest names remain; the second frees it if no
// other kind is left.
void EVP_cleanup() {
  OBJ_NAME_cleanup(OBJ_NAME_TYPE_CIPHER_METH);
  OBJ_NAME_cleanup(OBJ_NAME_TYPE_MD_METH);
  EVP_PBE_cleanup();
}

}  // namespace vorna
