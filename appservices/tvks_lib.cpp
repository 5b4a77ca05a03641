// The TVKS container store: the store object, its reading and its lookups.
#include "appservices/err_text.hpp"
#include "appservices/tvks.hpp"

#include <cstdlib>
#include <cstring>

#include "certmodel/cert_split.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/path.hpp"
#include "keystore/pkey.hpp"
#include "keystore/pse_ctx.hpp"
#include "keystore/pse_fname.hpp"
#include "keystore/pse_rand.hpp"
#include "messages/n_pfx.hpp"

namespace vorna {
namespace {

// PSE_CTX_set_etoken flags of the store's PSE read: carried, and the
// password handed to the file streams.
constexpr uint64_t kPseStreamFlags = 5;
// PFX_read_ex flags: light key records with a password; without one also
// no MAC check and shrouded keys kept encrypted.
constexpr int kPfxFlagsPassword = PFX_FLAG_LIGHT_KEYS;
constexpr int kPfxFlagsNoPassword = PFX_FLAG_LIGHT_KEYS | PFX_FLAG_NO_MAC_CHECK | PFX_FLAG_KEEP_ENCRYPTED;

// Queues an internal error under the given function code and returns 0, so a failing path can end
// in a single return statement. A nested failure queues once per level: a read that fails inside a
// lookup leaves the reader's entry first and the lookup's own entry after it.
int fail(int func) {
  VORNA_ERR(ERR_LIB_TVKS, func, ERR_R_INTERNAL_ERROR);
  return 0;
}

// Records only the thread's last error code and adds nothing to the error queue, unlike fail.
int missing() {
  ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
  return 0;
}

// Holds the store's lock record for one operation.
class Locked {
 public:
  // The constructor dereferences the store at once, so each entry point tests for NULL before
  // making one. The destructor touches the store again, so the store must outlive this object.
  explicit Locked(TVKS_STORE* s) : s_(s) { CRYPTO_lock_data(&s_->lock); }
  ~Locked() { CRYPTO_unlock_data(&s_->lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  TVKS_STORE* s_;
};

// Resets the index together with the list, so that a listing position never refers to a list that
// is gone.
void free_names(TVKS_STORE* s) {
  sk_BUFFER_pop_free(s->names, BUFFER_free);
  s->names = nullptr;
  s->index = 0;
}

// What was read goes, so that the next operation reads again.
void drop_read(TVKS_STORE* s) {
  free_names(s);
  PSE_CTX_free(s->pse_ctx);
  s->pse_ctx = nullptr;
  PFX_free(s->pfx);
  s->pfx = nullptr;
}

// A NULL on either side compares as different, even when both are NULL, while two empty buffers
// are equal. An entry without a name or key id therefore never matches another one.
bool same(const BUFFER* a, const BUFFER* b) {
  return a != nullptr && b != nullptr && a->length == b->length &&
         (a->length == 0 || std::memcmp(a->data, b->data, static_cast<size_t>(a->length)) == 0);
}

// Gives a borrowed pointer, or an empty string for a missing buffer or missing data, so callers
// can pass the result on without a NULL test. It lives no longer than the buffer.
const char* text(const BUFFER* b) { return b != nullptr && b->data != nullptr ? reinterpret_cast<const char*>(b->data) : ""; }

// Step 2 of the read: the directory's PSE, read with the store's password.
bool read_pse(TVKS_STORE* s) {
  // Needs both path and password to be set, since their lengths are read without a test. The
  // context is built in a local variable and replaces the store's only after the whole chain
  // succeeded, so a failed read leaves the earlier context in place.
  PSE_CTX* ctx = PSE_CTX_new();
  const char* pw = text(s->password);
  const int pw_len = s->password->length;
  bool ok = ctx != nullptr && PSE_CTX_set_path(ctx, text(s->path), s->path->length) &&
            PSE_CTX_set_passwd(ctx, pw, pw_len) && PSE_CTX_set_etoken(ctx, pw, pw_len, kPseStreamFlags) &&
            PSE_CTX_read(ctx);
  if (!ok) {
    PSE_CTX_free(ctx);
    return false;
  }
  PSE_CTX_free(s->pse_ctx);
  s->pse_ctx = ctx;
  return true;
}

// The PKCS#12 reader gives friendly names in the output character set of
// the time of reading; the store keeps and compares them in the internal
// one, so that listing and lookups agree whatever the sets are later.
char* output_to_internal(const char* src, int len, int* outlen) {
  // The result is a fresh block that the caller releases with std::free. The default branch covers
  // CP1251, which is already the internal form, and copies the bytes unchanged.
  switch (X509_NAME_get_outsymset()) {
    case SYMSET_KOI8R:
      return koi82ansi(src, len, outlen);
    case SYMSET_CP866:
      return oem2ansi(src, len, outlen);
    case SYMSET_UCS2BE:
      return unicode2ansi(src, len, outlen);
    case SYMSET_UTF8:
      return utf82ansi(src, len, outlen);
    default:
      return str_dup(src, len, outlen);
  }
}

// Replaces the name of each entry in place, skipping entries with no name or an empty one. It
// returns false only when the new buffer cannot be made; the caller then discards the whole parsed
// file, so a half-converted set of names is never used.
bool names_to_internal(PFX* pfx) {
  const int n = stack_num(pfx->objs);
  for (int i = 0; i < n; ++i) {
    PFX_OBJ* o = stack_value(pfx->objs, i);
    if (o == nullptr || o->name == nullptr || o->name->length == 0) continue;
    int len = 0;
    char* internal = output_to_internal(reinterpret_cast<const char*>(o->name->data), o->name->length, &len);
    // A name that does not convert stays as it was read.
    if (internal == nullptr) continue;
    BUFFER* b = BUFFER_fill(internal, len);
    std::free(internal);
    if (b == nullptr) return false;
    // The old name is released only now that its replacement exists, so the entry holds a valid
    // name at every exit.
    BUFFER_free(o->name);
    o->name = b;
  }
  return true;
}

// Step 5: the container names in file order.
bool build_names(TVKS_STORE* s) {
  // Starts from an empty list, so reading again does not append to the names of the previous read.
  // Nothing removes duplicates: two qualifying key entries of one name put that name into the list
  // twice.
  free_names(s);
  s->names = sk_BUFFER_new_null();
  if (s->names == nullptr) return false;
  Stack<PFX_OBJ>* objs = s->pfx->objs;
  const int n = objs != nullptr ? stack_num(objs) : 0;
  for (int i = 0; i < n; ++i) {
    const PFX_OBJ* key = stack_value(objs, i);
    // Both plain and still encrypted key entries count here, because a read without a password
    // keeps shrouded keys encrypted and their containers should still be listed.
    if (key == nullptr || (key->type != PFX_OBJ_PKEY && key->type != PFX_OBJ_ENCKEY) || key->name == nullptr) continue;
    if ((s->flags & TVKS_FLAG_ALL_KEYS) == 0) {
      const PFX_OBJ* cert = nullptr;
      // Takes the first certificate of the same name in file order and stops there; later
      // certificates of that name are not looked at.
      for (int j = 0; j < n && cert == nullptr; ++j) {
        const PFX_OBJ* o = stack_value(objs, j);
        if (o != nullptr && o->type == PFX_OBJ_CERT && same(o->name, key->name)) cert = o;
      }
      if (cert == nullptr || cert->keyid == nullptr || key->keyid == nullptr) continue;
      if (!same(cert->keyid, key->keyid)) return false;
    }
    // The list gets its own copy of the name. A successful push hands the copy to the list; after
    // a failed one it still belongs to this function and is freed here.
    BUFFER* name = BUFFER_fill(key->name->data, key->name->length);
    if (name == nullptr || sk_BUFFER_push(s->names, name) == 0) {
      BUFFER_free(name);
      return false;
    }
  }
  s->index = 0;
  return true;
}

int read_store(TVKS_STORE* s) {
  // The old contents go first, so any failure below leaves pfx NULL. The lookups take that as "not
  // read" and try again on their next call.
  PFX_free(s->pfx);
  s->pfx = nullptr;
  // Without a path the result is 0 with nothing queued here; the listing and lookup functions add
  // their own entry, while TVKS_StoreRead returns the bare 0.
  if (s->path == nullptr) return 0;
  if (s->password != nullptr) {
    // PSE_rand_inited records last error 4 when none runs; that is no
    // failure of the store.
    const int64_t last = ERR_get_last_error();
    const bool running = PSE_rand_inited() == 1;
    ERR_set_last_error_soft(last);
    if (!running && !read_pse(s)) return fail(TVKS_F_TVKS_STOREREAD);
  }
  char fname[CADB_PATH_BUF];
  if (PSE_CTX_make_fname(fname, text(s->path), PSE_FILE_STORE) == nullptr) return fail(TVKS_F_TVKS_STOREREAD);
  BUFFER* file = BUFFER_read_file(fname);
  if (file == nullptr) return fail(TVKS_F_TVKS_STOREREAD);
  // The context may stem from this call or from an earlier read of the same store. It stays NULL
  // when no password is set, or when a generator was already running and no PSE was read, and the
  // parser then gets a NULL PSE.
  PSE* pse = s->pse_ctx != nullptr ? PSE_CTX_get_pse(s->pse_ctx) : nullptr;
  if (s->password != nullptr)
    s->pfx = PFX_read_ex(file->data, file->length, text(s->password), s->password->length, pse, kPfxFlagsPassword);
  else
    s->pfx = PFX_read_ex(file->data, file->length, nullptr, 0, pse, kPfxFlagsNoPassword);
  BUFFER_free(file);
  if (s->pfx == nullptr) return fail(TVKS_F_TVKS_STOREREAD);
  // Conversion has to come before the list is built, because build_names copies the key names as
  // they stand at that moment. If either step fails, the parsed file and the partial list are
  // dropped together.
  if (!names_to_internal(s->pfx) || !build_names(s)) {
    free_names(s);
    PFX_free(s->pfx);
    s->pfx = nullptr;
    return fail(TVKS_F_TVKS_STOREREAD);
  }
  return 1;
}

// The first entry of the type whose name equals the internal form of name.
const PFX_OBJ* find_entry(const TVKS_STORE* s, const char* name, int name_len, int type) {
  // Needs a parsed file, since pfx is used without a test. The result points into that file and is
  // valid until the store is read again, changed or freed. NULL means either that no entry matched
  // or that the name could not be converted; the callers report both as a missing entry.
  int n = 0;
  char* internal = convert_to_internal(name, name_len, &n);
  if (internal == nullptr) return nullptr;
  const PFX_OBJ* found = nullptr;
  Stack<PFX_OBJ>* objs = s->pfx->objs;
  const int count = objs != nullptr ? stack_num(objs) : 0;
  for (int i = 0; i < count && found == nullptr; ++i) {
    const PFX_OBJ* o = stack_value(objs, i);
    // Lengths are compared before bytes, so a name that is only a prefix of another does not
    // match: "abc" with length 3 does not find "abcd" with length 4.
    if (o != nullptr && o->type == type && o->name != nullptr && o->name->length == n &&
        (n == 0 || std::memcmp(o->name->data, internal, static_cast<size_t>(n)) == 0))
      found = o;
  }
  std::free(internal);
  return found;
}

}  // namespace

TVKS_STORE* TVKS_StoreNew() {
  // Zeroed memory is a complete empty store: no path, no password, nothing read, index 0 and no
  // flags.
  auto* s = static_cast<TVKS_STORE*>(std::calloc(1, sizeof(TVKS_STORE)));
  if (s == nullptr) VORNA_ERR(ERR_LIB_TVKS, TVKS_F_TVKS_STORENEW, ERR_R_MALLOC_FAILURE);
  return s;
}

// Takes no Locked guard, because the guard's destructor would touch the lock record inside memory
// that has just been freed.
void TVKS_StoreFree(TVKS_STORE* store) {
  if (store == nullptr) return;
  drop_read(store);
  BUFFER_free(store->path);
  BUFFER_free(store->password);
  std::free(store);
}

int TVKS_StoreSetPath(TVKS_STORE* store, const char* path) {
  if (store == nullptr) return missing();
  Locked l(store);
  // What was read belongs to the old path, so it goes even if copying the new path fails. In that
  // case the old path itself stays set and the next lookup reads it again.
  drop_read(store);
  BUFFER* copy = nullptr;
  if (path != nullptr && (copy = BUFFER_fill(path, -1)) == nullptr) return fail(TVKS_F_TVKS_STORESETPATH);
  BUFFER_free(store->path);
  store->path = copy;
  return 1;
}

int TVKS_StoreSetPasswd(TVKS_STORE* store, const char* password, int len) {
  if (store == nullptr) return missing();
  Locked l(store);
  drop_read(store);
  BUFFER* copy = nullptr;
  // A length below 1 becomes -1, which makes the copy run to the first NUL. A positive length is
  // taken as given, so 5 copies five bytes.
  if (password != nullptr && (copy = BUFFER_fill(password, len < 1 ? -1 : len)) == nullptr)
    return fail(TVKS_F_TVKS_STORESETPASSWD);
  BUFFER_free(store->password);  // wiped
  store->password = copy;
  return 1;
}

int TVKS_StoreSetFlags(TVKS_STORE* store, uint64_t flags) {
  if (store == nullptr) return missing();
  Locked l(store);
  // What was already read is kept, so the listed names still follow the old flags until
  // TVKS_StoreRead is called or a new path or password forces another read.
  store->flags = flags;
  return 1;
}

int TVKS_StoreRead(TVKS_STORE* store) {
  if (store == nullptr) return missing();
  Locked l(store);
  // Reads even when contents are already present, which is how a changed file or new flags are
  // picked up. After a failure the previous contents are gone as well.
  return read_store(store);
}

int TVKS_StoreContainerNameFirst(TVKS_STORE* store) {
  if (store == nullptr) return missing();
  Locked l(store);
  if (store->pfx == nullptr && !read_store(store)) return fail(TVKS_F_TVKS_STORECONTAINERNAMEFIRST);
  store->index = 0;
  return 1;
}

int TVKS_StoreContainerNameNext(TVKS_STORE* store, char* buf, int* len) {
  if (store == nullptr || len == nullptr) return missing();
  Locked l(store);
  if (store->pfx == nullptr && !read_store(store)) return fail(TVKS_F_TVKS_STORECONTAINERNAMENEXT);
  // The end is reached when the index equals the number of names: with two names, indexes 0 and 1
  // are delivered and index 2 gives length 0. Calling again at the end gives the same answer.
  if (store->index >= sk_BUFFER_num(store->names)) {
    *len = 0;
    return 1;
  }
  const BUFFER* name = sk_BUFFER_value(store->names, store->index);
  int n = 0;
  char* out = convert_to_external(text(name), name->length, &n);
  if (out == nullptr) return fail(TVKS_F_TVKS_STORECONTAINERNAMENEXT);
  // The terminating NUL is counted, so a four-character name needs a buffer of 5.
  const int r = deliver_bytes(out, n + 1, reinterpret_cast<unsigned char*>(buf), len);
  std::free(out);
  // A size query also returns 1, so the buffer has to be tested too. Otherwise asking for the
  // length would skip the name before the caller could fetch it.
  if (r == 1 && buf != nullptr) store->index++;
  return r;
}

int TVKS_StoreGetContainerKey(TVKS_STORE* store, const char* name, int name_len, unsigned char* buf, int* len) {
  if (store == nullptr || name == nullptr || len == nullptr) return missing();
  Locked l(store);
  if (store->pfx == nullptr && !read_store(store)) return fail(TVKS_F_TVKS_STOREGETCONTAINERKEY);
  // Only entries of type PFX_OBJ_PKEY match. A name listed from a PFX_OBJ_ENCKEY entry therefore
  // ends in the "no key entry" code here.
  const PFX_OBJ* o = find_entry(store, name, name_len, PFX_OBJ_PKEY);
  if (o == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_KEY_ENTRY);
    return 0;
  }
  PSE* pse = store->pse_ctx != nullptr ? PSE_CTX_get_pse(store->pse_ctx) : nullptr;
  const BUFFER* pw = store->password;
  // The DER is produced anew on each call, so a size query does the full export and throws the
  // bytes away after reporting their length.
  BUFFER* der = pw != nullptr ? PKEY_get(static_cast<PKEY*>(o->obj), 1, 4, pse, pw->data, pw->length)
                              : PKEY_get(static_cast<PKEY*>(o->obj), 1, 3, pse, nullptr, 0);
  if (der == nullptr) return fail(TVKS_F_TVKS_STOREGETCONTAINERKEY);
  const int r = deliver_bytes(der->data, der->length, buf, len);
  BUFFER_free(der);
  return r;
}

int TVKS_StoreGetContainerCert(TVKS_STORE* store, const char* name, int name_len, unsigned char* buf, int* len) {
  if (store == nullptr || name == nullptr || len == nullptr) return missing();
  Locked l(store);
  if (store->pfx == nullptr && !read_store(store)) return fail(TVKS_F_TVKS_STOREGETCONTAINERCERT);
  const PFX_OBJ* o = find_entry(store, name, name_len, PFX_OBJ_CERT);
  if (o == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_CERT_ENTRY);
    return 0;
  }
  // The encoding is a temporary owned by this function. It is freed whether or not the caller's
  // buffer was large enough.
  BUFFER* der = CERT_get(static_cast<const CERT*>(o->obj), 1);
  if (der == nullptr) return fail(TVKS_F_TVKS_STOREGETCONTAINERCERT);
  const int r = deliver_bytes(der->data, der->length, buf, len);
  BUFFER_free(der);
  return r;
}

void TVKS_SetLocale(int code) {
  // Both directions are set to the same code for the whole process, not for one store. Codes such
  // as 0 or 9 fall outside the range and select UTF-8. Stores already read remain usable, since
  // their names are held in the internal set.
  if (code < SYMSET_CP1251 || code > SYMSET_UCS2BE) code = SYMSET_UTF8;
  X509_NAME_set_insymset(code);
  X509_NAME_set_outsymset(code);
}

}  // namespace vorna
