// The PSE and entry work of the PKCS11Wrapper natives.
#include <cctype>
#include <cstring>

#include "core/err.hpp"
#include "core/path.hpp"
#include "core/util.hpp"
#include "keystore/jni/jni_wrapper.hpp"
#include "keystore/pse_ctx.hpp"
#include "keystore/pkcs11/pkcs11_files.hpp"

namespace vorna {

namespace {

int fail(int func, int reason = ERR_R_INTERNAL_ERROR) {
  VORNAerr(func, reason);
  return 0;
}

bool has(const BUFFER* b) { return b != nullptr && b->data != nullptr; }

// The flags are added to those a new context starts with. A failure is queued here under the
// caller's function code, so callers just return on NULL; otherwise they own the context and end
// it with PSE_CTX_free.
PSE_CTX* pse_ctx(const char* path, uint64_t flags, void* rec, int func) {
  PSE_CTX* c = PSE_CTX_new();
  if (c == nullptr) {
    fail(func, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  c->flags |= flags;
  if (path != nullptr && !PSE_CTX_set_path(c, path, static_cast<int>(std::strlen(path)))) {
    fail(func);
    PSE_CTX_free(c);
    return nullptr;
  }
  PSE_CTX_set_user_data(c, rec);
  return c;
}

constexpr uint64_t kRawFlags = PSE_CTX_FLAG_NO_RAND | PSE_CTX_FLAG_RAW | PSE_CTX_FLAG_STORED_RAND;

}  // namespace

// The result is mkey, masks, kek and rand joined without lengths or separators: parts of 3, 2, 0
// and 4 bytes come back as 9 bytes. The caller frees the buffer.
BUFFER* jni_read_pse(const char* path, int raw, void* rec) {
  constexpr int F = VORNA_F_NATIVE_READ_PSE;
  PSE_CTX* c = pse_ctx(path, PSE_CTX_FLAG_TOKEN | (raw ? kRawFlags : 0), rec, F);
  if (c == nullptr) return nullptr;
  BUFFER* out = nullptr;
  // A read that failed or left a part out is the same to the caller.
  const int read = PSE_CTX_read(c);
  // A part that is present but empty passes this test and adds nothing below; an absent one fails
  // the read.
  if (!read || !has(c->mkey) || !has(c->masks) || !has(c->kek) || !has(c->rand)) {
    fail(F, VORNA_R_PSE_NOT_FOUND);
  } else if ((out = BUFFER_new()) == nullptr) {
    fail(F, ERR_R_MALLOC_FAILURE);
  } else {
    for (const BUFFER* part : {c->mkey, c->masks, c->kek, c->rand}) {
      if (part->length > 0 && BUFFER_write(out, part->data, part->length) != part->length) {
        fail(F, ERR_R_MALLOC_FAILURE);
        BUFFER_free(out);
        out = nullptr;
        break;
      }
    }
  }
  PSE_CTX_free(c);
  return out;
}

// The context starts without path or record, takes the parts, and gets its location just before
// the write. Unless raw, a NULL part is refused up front; in raw mode it is left unset in the
// context.
int jni_write_pse(const char* path, const JniPseParts& parts, int raw, void* rec) {
  constexpr int F = VORNA_F_NATIVE_WRITE_PSE;
  if (!raw) {
    for (int i = 0; i < 4; ++i)
      if (parts.data[i] == nullptr) return fail(F);
  }
  PSE_CTX* c = pse_ctx(nullptr, raw ? kRawFlags : 0, nullptr, F);
  if (c == nullptr) return 0;
  using Setter = int (*)(PSE_CTX*, const unsigned char*, int);
  // Indexed like parts.data, so this order must match the array order that write_pse in
  // jni_wrapper.cpp fills in: mk, masks, kek, rand.
  const Setter set[4] = {PSE_CTX_set_mkey, PSE_CTX_set_masks, PSE_CTX_set_kek, PSE_CTX_set_rand};
  bool ok = true;
  for (int i = 0; ok && i < 4; ++i)
    if (parts.data[i] != nullptr) ok = set[i](c, parts.data[i], parts.len[i]) == 1;
  if (ok) {
    if (raw) {
      // The parts go out as given: an empty PSE stands for the opened one.
      c->pse = PSE_new();
      ok = c->pse != nullptr;
    } else {
      // No location: the PSE opens from the parts alone.
      ok = PSE_CTX_read(c) == 1;
    }
  }
  // Each step runs only if the one before it succeeded, so parts that were refused or did not open
  // are not written.
  ok = ok && PSE_CTX_set_path(c, path, static_cast<int>(std::strlen(path))) == 1 &&
       PSE_CTX_set_user_data(c, rec) == 1 && PSE_CTX_write(c) == 1;
  if (!ok) fail(F);
  PSE_CTX_free(c);
  return ok ? 1 : 0;
}

int jni_erase_pse(const char* path, void* rec) {
  constexpr int F = VORNA_F_NATIVE_ERASE_PSE;
  PSE_CTX* c = pse_ctx(path, 0, rec, F);
  if (c == nullptr) return 0;
  const int ok = PSE_CTX_erase(c);
  if (!ok) fail(F);
  PSE_CTX_free(c);
  return ok ? 1 : 0;
}

int jni_destroy_entry(const char* path, void* rec) {
  const int ok = CADB_erase_file_ex(path, VORNA_FILE_FLAGS, rec);
  if (!ok) fail(VORNA_F_NATIVE_DESTROY_ENTRY);
  return ok ? 1 : 0;
}

int jni_rename_private_key(const char* old_path, const char* new_path) {
  const int ok = pkcs11_file_rename(old_path, new_path);
  if (!ok) fail(VORNA_F_NATIVE_RENAME_PRIVATE_KEY);
  return ok ? 1 : 0;
}

// Cuts a full object name down to its alias: "pkcs11:0:\card/key1" loses "pkcs11", then ":0:\",
// then "card/", and "key1" is stored. Returns 1 to go on and 0 for a failure.
int alias_list_callback(const char* name, void* arg) {
  constexpr int F = VORNA_F_TOKEN_FILE_LIST;
  auto* data = static_cast<ALIAS_LIST_DATA*>(arg);
  if (name == nullptr || data == nullptr || data->list == nullptr || strncasecmp(name, "pkcs11", 6) != 0) return fail(F);
  const char* p = name + 6;
  while (*p != 0 && (std::isdigit(static_cast<unsigned char>(*p)) || *p == ' ' || *p == '\t' || *p == ':' ||
                     *p == '\\' || *p == '/'))
    ++p;
  const char* slash = std::strchr(p, '/');
  const char* back = std::strchr(p, '\\');
  // The first forward slash wins even when a backslash stands before it: "a\b/c" gives "c", while
  // "a\b" gives "b". With neither, the whole rest is the alias.
  const char* alias = slash != nullptr ? slash + 1 : back != nullptr ? back + 1 : p;
  const size_t len = std::strlen(alias);
  // A name without a Java form is left out; the walk goes on.
  if (!jni_utf8_valid(reinterpret_cast<const unsigned char*>(alias), len)) {
    fail(F);
    return 1;
  }
  BUFFER* b = BUFFER_fill(alias, static_cast<int>(len));
  if (b == nullptr) return fail(F, ERR_R_MALLOC_FAILURE);
  // The list owns the buffer once the push succeeds; until then it must be freed here.
  if (sk_BUFFER_push(data->list, b) == 0) {
    BUFFER_free(b);
    return fail(F, ERR_R_MALLOC_FAILURE);
  }
  return 1;
}

int jni_aliases(const char* path, uint64_t mask, ALIAS_LIST_DATA* data, int func) {
  if (!CADB_by_dir(path, mask, alias_list_callback, data)) return fail(func);
  return 1;
}

}  // namespace vorna
