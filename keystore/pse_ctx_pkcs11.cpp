// The token method of the PSE context.
#include "keystore/pse_ctx_pkcs11.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "keystore/pse_ctx_int.hpp"
#include "keystore/pse_rand31.hpp"
#include "symmetric/rand_gamma.hpp"

namespace vorna {

namespace {

// Indexed by the PKCS11_PSE_* part numbers, so the order is fixed: index 2, for instance, must
// give "kek.opq".
constexpr const char* kLabels[] = {"mk.db3", "masks.db3", "kek.opq", "rand.opq"};
constexpr int kSeedSize = 32;

using Object = std::unique_ptr<PKCS11_OBJECT, decltype(&PKCS11_OBJECT_free)>;
using Template = std::unique_ptr<PKCS11_ATTRIBUTES, decltype(&PKCS11_ATTRIBUTES_free)>;

// The 0 it returns also converts to false, so int and bool functions alike can record an error and
// leave in one statement.
int fail(int func, int reason) {
  PKCS11err(func, reason);
  return 0;
}

// Null for a missing context, a missing location buffer or one without data. The read, write and
// erase entry points test for this first, because path_only and the path copy in the write hand
// the result straight to strdup.
const char* location(PSE_CTX* ctx) {
  return ctx != nullptr && ctx->location != nullptr && ctx->location->data != nullptr
             ? reinterpret_cast<const char*>(ctx->location->data)
             : nullptr;
}

// Search template of a part: the data-object template, CKA_PRIVATE true
// where wanted, the label. With a value it is the creation template.
// A created public part says so: tokens differ in what they take when
// CKA_PRIVATE is left out.
Template part_template(int index, bool with_private, const unsigned char* value, CK_ULONG len) {
  // An empty Template is the failure result, and callers must test for it. A search with
  // with_private false leaves CKA_PRIVATE out and so matches public and private objects alike.
  // "masks.db3" depends on this, since its privacy varies with its length.
  Template t(PKCS11_ATTRIBUTES_pse_object(), PKCS11_ATTRIBUTES_free);
  if (!t) return t;
  const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  bool ok = true;
  if (with_private)
    ok = PKCS11_ATTRIBUTES_add(t.get(), CKA_PRIVATE, &yes, sizeof yes);
  else if (value != nullptr)
    ok = PKCS11_ATTRIBUTES_add(t.get(), CKA_PRIVATE, &no, sizeof no);
  // The label goes in without its terminating zero, so "mk.db3" is 6 bytes. Search and creation
  // share this line and therefore cannot disagree on the label.
  ok = ok && PKCS11_ATTRIBUTES_add(t.get(), CKA_LABEL, kLabels[index], std::strlen(kLabels[index]));
  if (ok && value != nullptr) ok = PKCS11_ATTRIBUTES_add(t.get(), CKA_VALUE, value, len);
  if (!ok) t.reset();
  return t;
}

// Guards the kLabels lookup; the part functions call it before they build a template.
bool valid_index(int index) { return index >= PKCS11_PSE_MKEY && index <= PKCS11_PSE_RAND; }

// Every object that matches the template, collected before anything changes.
bool collect(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t, std::vector<CK_OBJECT_HANDLE>& out) {
  // No match is a success with an empty list. Each hit overwrites o->handle, so whatever object o
  // stood on before is lost.
  if (!PKCS11_OBJECT_find_init(o, t)) return false;
  while (PKCS11_OBJECT_find_next(o)) out.push_back(o->handle);
  return PKCS11_OBJECT_find_final(o) != 0;
}

// Destruction works through o->handle, which ends on the last object tried. The first failure
// stops the loop and leaves the remaining objects in place; an empty list succeeds.
bool destroy_all(PKCS11_OBJECT* o, const std::vector<CK_OBJECT_HANDLE>& handles) {
  for (CK_OBJECT_HANDLE h : handles) {
    o->handle = h;
    if (!PKCS11_OBJECT_destroy(o)) return false;
  }
  return true;
}

// The context's token object with its session open; signing set when the
// token offers CKM_GOSTR3410.
Object open_token(PSE_CTX* ctx, bool* signing) {
  // The session is open but not logged in; callers log in when they need the stored parts. The
  // path and user data are set before the session is opened. On failure the result is empty and
  // *signing is not written, so callers start it at false.
  Object o(PKCS11_OBJECT_new(), PKCS11_OBJECT_free);
  if (!o || !PKCS11_OBJECT_set_pse_path(o.get(), location(ctx)) ||
      !PKCS11_OBJECT_set_user_data(o.get(), ctx->user_data) || !PKCS11_OBJECT_open_session(o.get())) {
    o.reset();
    return o;
  }
  *signing = PKCS11_OBJECT_find_mechanism(o.get(), CKM_GOSTR3410) != 0;
  return o;
}

// A part read from the token into a fresh buffer (wiped when released).
struct Part {
  // Owns a calloc buffer, with len as the number of bytes to wipe. Pass it by reference: a copy
  // would free the same buffer twice.
  unsigned char* data = nullptr;
  CK_ULONG len = 0;
  ~Part() { release(); }
  void release() {
    if (data != nullptr) {
      secure_zero(data, len);
      std::free(data);
    }
    data = nullptr;
    len = 0;
  }
};

// Asks for the length first, then reads into a buffer of that size. Whatever p held is wiped and
// freed up front, which lets one Part serve several reads in a row.
bool read_part(PKCS11_OBJECT* o, int index, Part& p) {
  p.release();
  CK_ULONG n = 0;
  // An empty part counts as a failure. The upper bound is the largest 32-bit int, because the
  // callers cast the length to int for the context setters.
  if (!pkcs11_pse_object_read(o, index, nullptr, &n) || n == 0 || n > 0x7FFFFFFF) return false;
  p.data = static_cast<unsigned char*>(std::calloc(n, 1));
  if (p.data == nullptr) return fail(PKCS11_F_PKCS11_PSE_READ, ERR_R_MALLOC_FAILURE);
  // Set before the second read so that, should it fail, release still wipes the whole allocation.
  p.len = n;
  if (!pkcs11_pse_object_read(o, index, p.data, &n)) return false;
  p.len = n;
  return true;
}

// The callback is optional; without one the begin and end notices are simply dropped.
void lock_cb(PSE_CTX* ctx, int code) {
  if (ctx->lock_cb != nullptr) ctx->lock_cb(code);
}

// Puts the method that ran before back when none is installed.
void restore_rand(const RAND_METHOD* before) {
  // The check and the installation share one hold of the lock. A method that is already installed
  // is left alone, even if it differs from the earlier one.
  LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
  if (RAND_get_rand_method() == nullptr && before != nullptr) RAND_set_rand_method(before);
}

// Installs the gamma generator seeded with 32 token bytes; on a failed seed
// the method that ran before is back.
bool seed_from_token(PKCS11_OBJECT* o, const RAND_METHOD* before) {
  unsigned char seed[kSeedSize];
  if (!PKCS11_OBJECT_generate_random(o, seed, sizeof seed)) {
    // The reader falls back to the stored parts after this, so the failed attempt must not linger
    // in the error queue.
    ERR_clear_error();
    return false;
  }
  bool ok;
  {
    // Removing the old method, installing the new one and seeding it happen under one hold of the
    // lock, so no thread that takes the lock meets a generator that is installed but not yet
    // seeded.
    LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
    RAND_cleanup();
    ok = RAND_set_rand_method(RAND_gamma()) != 0 && RAND_seed(seed, sizeof seed) != 0;
    if (!ok) {
      RAND_cleanup();
      RAND_set_rand_method(before);
    }
  }
  secure_zero(seed, sizeof seed);
  return ok;
}

// Step 10 of the read: the current generator state stored as "rand.opq".
bool store_rand(PSE_CTX* ctx, PKCS11_OBJECT* o, PSE* pse) {
  constexpr int F = PKCS11_F_PKCS11_PSE_RAND_STORE;
  int n = 0;
  // A call without a buffer only asks for the size. The buffer may come out larger than the state,
  // but just the first PSE_RAND_STATE_SIZE bytes are stored on the token.
  PSE_CTX_get_rand(ctx, nullptr, &n);
  if (n < PSE_RAND_STATE_SIZE) return fail(F, ERR_R_INTERNAL_ERROR);
  std::vector<unsigned char> blob(static_cast<size_t>(n));
  bool ok = PSE31_rand_save_state(pse, blob.data()) != 0;
  if (ok) {
    lock_cb(ctx, PSE_CTX_LOCK_RAND_BEGIN);
    // An existing object gets a new value in place, or is replaced if the token refuses that; a
    // missing one is created.
    Template find = part_template(PKCS11_PSE_RAND, false, nullptr, 0);
    if (!find) {
      ok = false;
    } else if (_pkcs11_object_find(o, find.get())) {
      Template value(PKCS11_ATTRIBUTES_new(), PKCS11_ATTRIBUTES_free);
      ok = value && PKCS11_ATTRIBUTES_add(value.get(), CKA_VALUE, blob.data(), PSE_RAND_STATE_SIZE);
      // A token that keeps CKA_VALUE read-only (SoftHSM does) gets the
      // object replaced: a new one made, then the old one destroyed.
      if (ok && !PKCS11_OBJECT_set_attribute(o, value.get())) {
        ok = pkcs11_pse_object_write(o, PKCS11_PSE_RAND, blob.data(), PSE_RAND_STATE_SIZE) != 0;
        if (ok) {
          // The refused attribute change has left errors behind although the state is now stored,
          // so both the queue and the last token error are reset.
          ERR_clear_error();
          ERR_set_last_token_error(0, PKCS11_TOKEN_TYPE);
        }
      }
    } else {
      Template create = part_template(PKCS11_PSE_RAND, false, blob.data(), PSE_RAND_STATE_SIZE);
      ok = create && PKCS11_OBJECT_create(o, create.get());
    }
    // Reached after a failed store as well, so each begin notice is paired with an end notice.
    lock_cb(ctx, PSE_CTX_LOCK_RAND_END);
  }
  secure_zero(blob.data(), blob.size());
  return ok ? true : fail(F, ERR_R_INTERNAL_ERROR);
}

// A path-only PSE: it holds the location and no keys.
PSE* path_only(PSE_CTX* ctx) {
  // The path is a strdup copy owned by the PSE; pkcs11_pse_write later releases such a path with
  // std::free, so it has to come from malloc.
  PSE* p = PSE_new();
  if (p != nullptr && (p->path = ::strdup(location(ctx))) == nullptr) {
    PSE_free(p);
    p = nullptr;
  }
  if (p == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    PKCS11err(PKCS11_F_PKCS11_PSE_READ, ERR_R_MALLOC_FAILURE);
  }
  return p;
}

// Presence is judged by the data pointer alone; the length is left to the getter check in
// write_from_ctx.
bool has(const BUFFER* b) { return b != nullptr && b->data != nullptr; }

using Getter = int (*)(PSE_CTX*, unsigned char*, int*);

// A part of the context written as a token part; the copy is wiped.
bool write_from_ctx(PSE_CTX* ctx, PKCS11_OBJECT* o, int index, Getter get, bool bracket) {
  // The getter is called twice, first for the size and then for the bytes. The second call may
  // report fewer bytes than the first but not more: with n = 100, a len of 80 is written as 80
  // bytes, while all 100 are wiped. With bracket set, the token write runs between the context's
  // begin and end notices.
  constexpr int F = PKCS11_F_PKCS11_PSE_WRITE;
  int n = 0;
  get(ctx, nullptr, &n);
  if (n <= 0) return fail(F, ERR_R_INTERNAL_ERROR);
  auto* buf = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(n), 1));
  if (buf == nullptr) return fail(F, ERR_R_MALLOC_FAILURE);
  int len = n;
  bool ok = get(ctx, buf, &len) != 0 && len > 0 && len <= n;
  if (ok) {
    if (bracket) lock_cb(ctx, PSE_CTX_LOCK_RAND_BEGIN);
    ok = pkcs11_pse_object_write(o, index, buf, static_cast<CK_ULONG>(len)) != 0;
    if (bracket) lock_cb(ctx, PSE_CTX_LOCK_RAND_END);
  }
  secure_zero(buf, static_cast<size_t>(n));
  std::free(buf);
  return ok ? true : fail(F, ERR_R_INTERNAL_ERROR);
}

int masks_getter(PSE_CTX* ctx, unsigned char* buf, int* len) { return PSE_CTX_get_masks(ctx, buf, len); }

// The slots after the name are positional: generate, read, write, erase.
const PSE_CTX_METHOD pkcs11_method = {"PSE_CTX pkcs11 method", pkcs11_pse_generate, pkcs11_pse_read,
                                      pkcs11_pse_write, pkcs11_pse_erase};

}  // namespace

const PSE_CTX_METHOD* PSE_CTX_pkcs11_method() { return &pkcs11_method; }

// On success o stands on the new object. If destroying an old one fails, the call returns 0
// although the new object exists, and old ones may remain beside it.
int pkcs11_pse_object_write(PKCS11_OBJECT* o, int index, const unsigned char* data, CK_ULONG len) {
  constexpr int F = PKCS11_F_PKCS11_PSE_OBJECT_WRITE;
  if (!valid_index(index) || data == nullptr) return fail(F, ERR_R_INTERNAL_ERROR);
  // The master key is private at any length, the masks only above the limit: a 32-byte share is
  // public, a 33-byte blob private. The other two parts are created public.
  const bool priv = index == PKCS11_PSE_MKEY || (index == PKCS11_PSE_MASKS && len > PKCS11_PSE_MASKS_PUBLIC_MAX);
  // Every earlier object of the part goes, "masks.db3" private or not: a
  // public share left beside a new private one could be read in its place.
  Template find = part_template(index, index == PKCS11_PSE_MKEY, nullptr, 0);
  Template create = part_template(index, priv, data, len);
  if (!find || !create) return fail(F, ERR_R_MALLOC_FAILURE);
  std::vector<CK_OBJECT_HANDLE> old;
  // The old handles must be collected before the creation. Collected afterwards, the list would
  // include the new object, which has the same label, and destroy_all would remove it too.
  if (!collect(o, find.get(), old) || !PKCS11_OBJECT_create(o, create.get())) return fail(F, ERR_R_INTERNAL_ERROR);
  // destroy_all moves o->handle, so the new object's handle is kept here and put back below.
  const CK_OBJECT_HANDLE made = o->handle;
  const bool ok = destroy_all(o, old);
  o->handle = made;
  return ok ? 1 : fail(F, ERR_R_INTERNAL_ERROR);
}

// The master key is looked up with CKA_PRIVATE true, so a public object that merely has the label
// "mk.db3" is not taken for it. PKCS#11 shows private objects only to a logged-in session, so log
// in first.
int pkcs11_pse_object_read(PKCS11_OBJECT* o, int index, unsigned char* buf, CK_ULONG* len) {
  constexpr int F = PKCS11_F_PKCS11_PSE_OBJECT_READ;
  if (!valid_index(index) || len == nullptr) return fail(F, ERR_R_INTERNAL_ERROR);
  Template find = part_template(index, index == PKCS11_PSE_MKEY, nullptr, 0);
  if (!find) return fail(F, ERR_R_MALLOC_FAILURE);
  if (!_pkcs11_object_find(o, find.get())) return fail(F, ERR_R_INTERNAL_ERROR);
  return PKCS11_OBJECT_get_attribute(o, CKA_VALUE, buf, len) ? 1 : fail(F, ERR_R_INTERNAL_ERROR);
}

// Removes all objects with the part's label, not just the first. A part that was never there
// counts as erased.
int pkcs11_pse_object_erase(PKCS11_OBJECT* o, int index) {
  constexpr int F = PKCS11_F_PKCS11_PSE_OBJECT_ERASE;
  if (!valid_index(index)) return fail(F, ERR_R_INTERNAL_ERROR);
  Template find = part_template(index, index == PKCS11_PSE_MKEY, nullptr, 0);
  if (!find) return fail(F, ERR_R_MALLOC_FAILURE);
  std::vector<CK_OBJECT_HANDLE> old;
  if (!collect(o, find.get(), old) || !destroy_all(o, old)) return fail(F, ERR_R_INTERNAL_ERROR);
  return 1;
}

// A bad index or a failed template also gives 0, so 0 alone does not prove the part absent.
int pkcs11_pse_object_exists(PKCS11_OBJECT* o, int index) {
  if (!valid_index(index)) return 0;
  Template find = part_template(index, index == PKCS11_PSE_MKEY, nullptr, 0);
  return find && _pkcs11_object_find(o, find.get()) ? 1 : 0;
}

// Opens no token; the default method does the generating, and parts reach the token through a
// later write.
int pkcs11_pse_generate(PSE_CTX* ctx) { return PSE_CTX_get_default_method()->generate(ctx); }

// With neither flag set, a running generator or a seed from the token is enough, and the result is
// a PSE with only a path. Otherwise the parts are loaded into the context and the default method
// builds the full PSE from them. The caller owns the result.
PSE* pkcs11_pse_read(PSE_CTX* ctx) {
  constexpr int F = PKCS11_F_PKCS11_PSE_READ;
  // Taken before anything can replace the generator, since the failure paths below put this method
  // back.
  const RAND_METHOD* before = RAND_get_rand_method();
  if (location(ctx) == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    fail(F, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  PSE* pse = path_only(ctx);
  if (pse == nullptr) return nullptr;
  const bool no_rand = (ctx->flags & PSE_CTX_FLAG_NO_RAND) != 0;
  const bool from_token = (ctx->flags & PSE_CTX_FLAG_TOKEN) != 0;
  if (!no_rand && !from_token && pse_ctx_generator_running()) return pse;

  bool signing = false;
  Object o = open_token(ctx, &signing);
  if (!o) {
    PSE_free(pse);
    return nullptr;
  }
  // Seeding comes before the login, so a token that supplies random bytes is used without one.
  if (!no_rand && !from_token && seed_from_token(o.get(), before)) return pse;
  if (!PKCS11_OBJECT_login(o.get(), 0)) {
    fail(F, ERR_R_INTERNAL_ERROR);
    PSE_free(pse);
    return nullptr;
  }

  // Reading the parts and rewriting "rand.opq" is one step among the threads
  // of this process: a reader replacing "rand.opq" meanwhile (a new object,
  // then the old one destroyed) would leave another reader two objects of that
  // name, or none. Lock 17 is recursive, so the bring-up below takes it again.
  LockGuard rand_step(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
  bool ok = true;
  {
    // The scope ends the life of the last part's clear copy before the default method runs;
    // earlier copies are wiped as each read_part reuses p.
    Part p;
    ok = read_part(o.get(), PKCS11_PSE_MKEY, p) && PSE_CTX_set_mkey(ctx, p.data, static_cast<int>(p.len)) &&
         read_part(o.get(), PKCS11_PSE_MASKS, p) && PSE_CTX_set_masks(ctx, p.data, static_cast<int>(p.len)) &&
         read_part(o.get(), PKCS11_PSE_KEK, p) && PSE_CTX_set_kek(ctx, p.data, static_cast<int>(p.len));
    // The random state is the one optional part. If it is present but unreadable, the read fails
    // all the same.
    if (ok && pkcs11_pse_object_exists(o.get(), PKCS11_PSE_RAND))
      ok = read_part(o.get(), PKCS11_PSE_RAND, p) && PSE_CTX_set_rand(ctx, p.data, static_cast<int>(p.len));
  }
  // Here the parts are in the context, but the PSE returned holds only the path, and neither the
  // generator nor "rand.opq" has been touched.
  if (ok && no_rand) return pse;
  if (ok) {
    // Sampled before the default read, which may start the generator. The state is written back if
    // the generator was started by this read or the token flag is set.
    const bool running_before = pse_ctx_generator_running();
    PSE* real = PSE_CTX_get_default_method()->read(ctx);
    if (real == nullptr) {
      ok = false;
    } else {
      PSE_free(pse);
      pse = real;
      if (pse_ctx_generator_running() && (!running_before || from_token) && !store_rand(ctx, o.get(), pse)) {
        PSE_rand_close();
        {
          LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
          RAND_set_rand_method(before);
        }
        fail(F, ERR_R_INTERNAL_ERROR);
        ok = false;
      }
    }
  }
  if (ok) return pse;
  restore_rand(before);
  // A signing token still yields a PSE, with the errors cleared: the path-only one if the parts
  // failed, or the full one if only storing the random state failed.
  if (signing) {
    ERR_clear_error();
    return pse;
  }
  PSE_free(pse);
  return nullptr;
}

// Parts the context lacks are skipped, so their objects on the token stay as they are. The first
// failure stops the sequence, and parts already written are not rolled back.
int pkcs11_pse_write(PSE_CTX* ctx) {
  constexpr int F = PKCS11_F_PKCS11_PSE_WRITE;
  if (location(ctx) == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return fail(F, ERR_R_PASSED_NULL_PARAMETER);
  }
  PSE* pse = PSE_CTX_get_pse(ctx);
  if (pse == nullptr) return fail(F, ERR_R_INTERNAL_ERROR);
  // Copied before the old path is freed, so an allocation failure leaves the PSE with its old
  // path.
  char* path = ::strdup(location(ctx));
  if (path == nullptr) return fail(F, ERR_R_MALLOC_FAILURE);
  std::free(pse->path);
  pse->path = path;
  bool signing = false;
  Object o = open_token(ctx, &signing);
  if (!o || !PKCS11_OBJECT_login(o.get(), 0)) return 0;
  bool ok = (!has(ctx->mkey) || write_from_ctx(ctx, o.get(), PKCS11_PSE_MKEY, PSE_CTX_get_mkey, false)) &&
            (!has(ctx->masks) || write_from_ctx(ctx, o.get(), PKCS11_PSE_MASKS, masks_getter, false)) &&
            (!has(ctx->kek) || write_from_ctx(ctx, o.get(), PKCS11_PSE_KEK, PSE_CTX_get_kek, false));
  if (ok && has(ctx->rand)) {
    LockGuard rand_step(CRYPTO_LOCK_RAND, __FILE__, __LINE__);  // as in the read
    ok = write_from_ctx(ctx, o.get(), PKCS11_PSE_RAND, PSE_CTX_get_rand, true);
  }
  // With a signing token the result is 1 even when a part was not written, so 1 does not prove
  // that each part is stored.
  return ok || signing ? 1 : 0;
}

int pkcs11_pse_erase(PSE_CTX* ctx) {
  constexpr int F = PKCS11_F_PKCS11_PSE_ERASE;
  if (location(ctx) == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return fail(F, ERR_R_PASSED_NULL_PARAMETER);
  }
  bool signing = false;
  Object o = open_token(ctx, &signing);
  if (!o || !PKCS11_OBJECT_login(o.get(), 0)) return 0;
  bool ok = true;
  // Relies on the part numbers running without gaps from 0 to 3, and stops at the first part that
  // cannot be erased.
  for (int i = PKCS11_PSE_MKEY; ok && i <= PKCS11_PSE_RAND; ++i) ok = pkcs11_pse_object_erase(o.get(), i) != 0;
  return ok || signing ? 1 : fail(F, ERR_R_INTERNAL_ERROR);
}

}  // namespace vorna
