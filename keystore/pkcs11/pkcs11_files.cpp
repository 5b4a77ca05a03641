// Token objects as files.
#include "keystore/pkcs11/pkcs11_files.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/path.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"

namespace vorna {

namespace {

// Finds, deletes, renames and lists token objects by matching their CKA_ID against the object name
// taken from a token path. Each operation opens its own token object, logs in where private keys
// or changes are involved, and then searches. A search selects the current object of that token
// object, and attribute reads and writes act on whatever is current, so the right find must come
// before each of them. The unique_ptr aliases release the session object, templates and strings on
// every return path.
constexpr size_t kPathMax = 1024;
constexpr CK_ULONG kIdMax = 1024;

using Object = std::unique_ptr<PKCS11_OBJECT, decltype(&PKCS11_OBJECT_free)>;
using Template = std::unique_ptr<PKCS11_ATTRIBUTES, decltype(&PKCS11_ATTRIBUTES_free)>;
using Text = std::unique_ptr<char, decltype(&std::free)>;

int fail(int func, int reason) {
  PKCS11err(func, reason);
  return 0;
}

// A token object on base, with its session open (and the user data given).
Object open_on(const char* base, void* user_data) {
  Object o(PKCS11_OBJECT_new(), PKCS11_OBJECT_free);
  // A failure in any step empties the pointer, so callers need only one null test for
  // construction, path, user data and session.
  if (!o || !PKCS11_OBJECT_set_pse_path(o.get(), base) ||
      (user_data != nullptr && !PKCS11_OBJECT_set_user_data(o.get(), user_data)) ||
      !PKCS11_OBJECT_open_session(o.get()))
    o.reset();
  return o;
}

// The CKA_ID of the current object in its text or hexadecimal form, up to
// kIdMax bytes, NUL-terminated; empty when it can't be read.
Text read_id(PKCS11_OBJECT* o) {
  Text none(nullptr, std::free);
  CK_ULONG n = 0;
  // The first call asks only for the length and the second updates n to what was read; the tighter
  // limit applies to that second value. A reported 1500 with 900 bytes read is accepted, with 1100
  // read it is refused. The extra zeroed byte leaves room for the terminator.
  if (!PKCS11_OBJECT_get_attribute(o, CKA_ID, nullptr, &n) || n == 0 || n > 2 * kIdMax) return none;
  Text id(static_cast<char*>(std::calloc(n + 1, 1)), std::free);
  if (!id || !PKCS11_OBJECT_get_attribute(o, CKA_ID, id.get(), &n) || n > kIdMax) return none;
  id.get()[n] = 0;
  return id;
}

// The id is the name, or lies below it as below a directory.
bool id_matches(const char* id, const char* name) {
  const size_t n = std::strlen(name);
  const size_t k = std::strlen(id);
  if (k == n) return std::memcmp(id, name, n) == 0;
  // Name "keys" matches id "keys\a" because id[4] is a backslash, but not "keys2". Name "keys\"
  // matches "keys\a" through its own trailing backslash.
  return k > n && std::memcmp(id, name, n) == 0 && ((n > 0 && name[n - 1] == '\\') || id[n] == '\\');
}

// Walks every object of the template for a matching id.
bool any_matches(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t, const char* name) {
  if (t == nullptr || !PKCS11_OBJECT_find_init(o, t)) return false;
  bool found = false;
  // Testing found first keeps the search from advancing past the match. The search is closed on
  // both outcomes, but not when it could not be started.
  while (!found && PKCS11_OBJECT_find_next(o)) {
    Text id = read_id(o);
    found = id && id_matches(id.get(), name);
  }
  PKCS11_OBJECT_find_final(o);
  return found;
}

// Object name (UTF-8) and base path of a token path.
Text split(const char* path, char* base) { return Text(pkcs11_get_obj_id(path, base), std::free); }

// '/' read as '\' and one trailing '\' removed; false when too long.
bool dir_form(const char* in, char* out) {
  const size_t n = std::strlen(in);
  if (n > kPathMax) return false;
  // The loop runs to n inclusive so that the terminator is copied; out therefore needs kPathMax +
  // 1 bytes for the longest accepted path.
  for (size_t i = 0; i <= n; ++i) out[i] = in[i] == '/' ? '\\' : in[i];
  if (n > 0 && out[n - 1] == '\\') out[n - 1] = 0;
  return true;
}

// Shared steps of the renames: names, session and login on the old base.
struct RenameSetup {
  Text old_name{nullptr, std::free};
  Text new_name{nullptr, std::free};
  Object o{nullptr, PKCS11_OBJECT_free};
};
bool rename_setup(RenameSetup& s, const char* old_path, const char* new_path, int func) {
  char base[kPathMax + 1];
  s.old_name = split(old_path, base);
  s.new_name = split(new_path, nullptr);
  // Equal names must be refused before anything is touched: the renames first destroy whatever
  // holds the new name, which would then be the very object being renamed.
  if (!s.old_name || !s.new_name || std::strcmp(s.old_name.get(), s.new_name.get()) == 0) return fail(func, ERR_R_INTERNAL_ERROR);
  // Only the object name of new_path is used, so a rename stays on the token of old_path.
  s.o = open_on(base, nullptr);
  if (!s.o || !PKCS11_OBJECT_login(s.o.get(), 0)) return fail(func, ERR_R_INTERNAL_ERROR);
  return true;
}

// Replaces the CKA_ID of the current object, so the caller must have just found the object it
// wants renamed. The id is stored without its terminator.
int set_id(PKCS11_OBJECT* o, const char* id) {
  Template t(PKCS11_ATTRIBUTES_new(), PKCS11_ATTRIBUTES_free);
  return t && PKCS11_ATTRIBUTES_add(t.get(), CKA_ID, id, std::strlen(id)) && PKCS11_OBJECT_set_attribute(o, t.get());
}

// Session and login on the base path (given, or that of path) for a destroy.
Object destroy_setup(const char* base_path, const char* path, Text& name, int func) {
  char base[kPathMax + 1];
  name = split(path, base);
  Object none(nullptr, PKCS11_OBJECT_free);
  if (!name) {
    fail(func, ERR_R_INTERNAL_ERROR);
    return none;
  }
  // An explicit base_path takes precedence over the base split from path; path then supplies only
  // the object name.
  Object o = open_on(base_path != nullptr ? base_path : base, nullptr);
  if (!o || !PKCS11_OBJECT_login(o.get(), 0)) {
    fail(func, ERR_R_INTERNAL_ERROR);
    return none;
  }
  return o;
}

}  // namespace

int pkcs11_file_exists(const char* path) {
  // A missing object is an answer here and not an error: the last token error is reset before the
  // search and the error queue is emptied after it.
  ERR_set_last_token_error(0, PKCS11_TOKEN_TYPE);
  char base[kPathMax + 1];
  int r = 0;
  if (Text name = split(path, base)) {
    if (Object o = open_on(base, nullptr)) {
      Template pub(PKCS11_ATTRIBUTES_public_key(), PKCS11_ATTRIBUTES_free);
      r = any_matches(o.get(), pub.get(), name.get());
      // Certificates are searched only when no public key matched. No login is made, so key pairs
      // are recognised by their public half. A name that is just a directory prefix of some id
      // also counts as existing.
      if (!r) {
        Template cert(PKCS11_ATTRIBUTES_certificate(), PKCS11_ATTRIBUTES_free);
        r = any_matches(o.get(), cert.get(), name.get());
      }
    }
  }
  ERR_clear_error();
  return r;
}

int pkcs11_file_destroy(const char* path) {
  constexpr int F = PKCS11_F_PKCS11_FILE_DESTROY;
  Text name(nullptr, std::free);
  Object o = destroy_setup(nullptr, path, name, F);
  if (!o) return 0;
  int ok = 1;
  // A private key takes precedence: when one has the name, the key pair goes and the certificate
  // branch is not reached. When neither is found ok stays 1, so destroying an absent name
  // succeeds.
  if (PKCS11_OBJECT_private_key_find(o.get(), name.get(), nullptr))
    ok = PKCS11_OBJECT_key_pair_destroy(o.get(), name.get());
  else if (PKCS11_OBJECT_certificate_find(o.get(), name.get(), nullptr))
    ok = PKCS11_OBJECT_certificate_destroy(o.get(), name.get());
  return ok ? 1 : fail(F, ERR_R_INTERNAL_ERROR);
}

int pkcs11_certificate_destroy(const char* base_path, const char* path) {
  constexpr int F = PKCS11_F_PKCS11_CERTIFICATE_DESTROY;
  Text name(nullptr, std::free);
  Object o = destroy_setup(base_path, path, name, F);
  if (!o) return 0;
  return PKCS11_OBJECT_certificate_destroy(o.get(), name.get()) ? 1 : fail(F, ERR_R_INTERNAL_ERROR);
}

int pkcs11_private_key_destroy(const char* base_path, const char* path) {
  constexpr int F = PKCS11_F_PKCS11_PRIVATE_KEY_DESTROY;
  Text name(nullptr, std::free);
  Object o = destroy_setup(base_path, path, name, F);
  if (!o) return 0;
  // Without a private key of that name nothing is destroyed and the call still succeeds, even if a
  // public key carries the name.
  if (!PKCS11_OBJECT_private_key_find(o.get(), name.get(), nullptr)) return 1;
  return PKCS11_OBJECT_key_pair_destroy(o.get(), name.get()) ? 1 : fail(F, ERR_R_INTERNAL_ERROR);
}

int pkcs11_file_rename(const char* old_path, const char* new_path) {
  constexpr int F = PKCS11_F_PKCS11_FILE_RENAME;
  RenameSetup s;
  if (!rename_setup(s, old_path, new_path, F)) return 0;
  PKCS11_OBJECT* o = s.o.get();
  const char* from = s.old_name.get();
  const char* to = s.new_name.get();
  // Both halves are looked up before the destroy below, so an incomplete source pair can't cost
  // the pair that holds the new name.
  if (!PKCS11_OBJECT_private_key_find(o, from, nullptr) || !PKCS11_OBJECT_public_key_find(o, from, nullptr))
    return fail(F, ERR_R_INTERNAL_ERROR);
  if (!PKCS11_OBJECT_key_pair_destroy(o, to)) return fail(F, ERR_R_INTERNAL_ERROR);
  // Each half is found again directly before its set_id, which writes to the current object. The
  // earlier finds no longer serve, since the public lookup and the destroy came after the private
  // one.
  const bool ok = PKCS11_OBJECT_private_key_find(o, from, nullptr) && set_id(o, to) &&
                  PKCS11_OBJECT_public_key_find(o, from, nullptr) && set_id(o, to);
  return ok ? 1 : fail(F, ERR_R_INTERNAL_ERROR);
}

int pkcs11_certificate_rename(const char* old_path, const char* new_path) {
  constexpr int F = PKCS11_F_PKCS11_CERTIFICATE_RENAME;
  RenameSetup s;
  if (!rename_setup(s, old_path, new_path, F)) return 0;
  PKCS11_OBJECT* o = s.o.get();
  // The source certificate must exist before the holder of the new name is destroyed. It is looked
  // up again afterwards to make it current for set_id.
  if (!PKCS11_OBJECT_certificate_find(o, s.old_name.get(), nullptr)) return fail(F, ERR_R_INTERNAL_ERROR);
  if (!PKCS11_OBJECT_certificate_destroy(o, s.new_name.get())) return fail(F, ERR_R_INTERNAL_ERROR);
  const bool ok = PKCS11_OBJECT_certificate_find(o, s.old_name.get(), nullptr) && set_id(o, s.new_name.get());
  return ok ? 1 : fail(F, ERR_R_INTERNAL_ERROR);
}

int pkcs11_by_dir(const char* path, uint64_t flags, CADB_BY_DIR_CB cb, void* arg) {
  constexpr int F = PKCS11_F_PKCS11_BY_DIR;
  // With no callback there is nobody to report to, so the call succeeds before the path is even
  // looked at.
  if (cb == nullptr) return 1;
  if (path == nullptr) return fail(F, ERR_R_PASSED_NULL_PARAMETER);
  char want[kPathMax + 1];
  char base[kPathMax + 1];
  // Two normalised copies are kept: want stays whole for the parent comparison, while base is cut
  // to the part that object names are appended to.
  if (!dir_form(path, want) || !dir_form(path, base)) return fail(F, ERR_R_INTERNAL_ERROR);
  // The base path ends after the module name.
  char* colon = std::strchr(base, ':');
  if (colon == nullptr || colon[1] != '\\') return fail(F, ERR_R_INTERNAL_ERROR);
  // For "x:\mod\a\b" the search starts after "x:\", so base becomes "x:\mod". A path that already
  // ends at the module name is left as it is.
  if (char* end = std::strchr(colon + 2, '\\')) *end = 0;

  Object o = open_on(path, (flags & PKCS11_BY_DIR_USER_DATA) ? arg : nullptr);
  if (!o) return fail(F, ERR_R_INTERNAL_ERROR);
  PKCS11_ATTRIBUTES* raw = nullptr;
  CK_ULONG category = 0;
  // The kinds are tested in this order and the first match decides: private keys, public keys,
  // then certificates. Private keys alone need the login.
  if (flags & PKCS11_BY_DIR_PRIVATE_KEYS) {
    if (!PKCS11_OBJECT_login(o.get(), 0)) return fail(F, ERR_R_INTERNAL_ERROR);
    raw = PKCS11_ATTRIBUTES_private_key();
  } else if (flags & PKCS11_BY_DIR_PUBLIC_KEYS) {
    raw = PKCS11_ATTRIBUTES_public_key();
  } else if (flags & (PKCS11_BY_DIR_CERTS | PKCS11_BY_DIR_USER_CERTS | PKCS11_BY_DIR_CA_CERTS)) {
    raw = PKCS11_ATTRIBUTES_certificate();
    // Category 0 means no filter and is not added to the template, so the general certificate flag
    // also lists certificates of other categories.
    if (!(flags & PKCS11_BY_DIR_CERTS)) category = (flags & PKCS11_BY_DIR_USER_CERTS) ? 1 : 2;
  } else {
    return fail(F, ERR_R_INTERNAL_ERROR);
  }
  Template t(raw, PKCS11_ATTRIBUTES_free);
  if (!t || (category != 0 && !PKCS11_ATTRIBUTES_add(t.get(), CKA_CERTIFICATE_CATEGORY, &category, sizeof category)))
    return fail(F, ERR_R_MALLOC_FAILURE);
  if (!PKCS11_OBJECT_find_init(o.get(), t.get())) return fail(F, ERR_R_INTERNAL_ERROR);
  int result = 1;
  while (result && PKCS11_OBJECT_find_next(o.get())) {
    Text id = read_id(o.get());
    if (!id) continue;
    int n = 0;
    Text local(convert_from_utf8(id.get(), static_cast<int>(std::strlen(id.get())), &n), std::free);
    char full[CADB_PATH_BUF];
    if (!local || CADB_make_fname(full, base, local.get(), nullptr) == nullptr) continue;
    // Without the recursive flag the parent of the full name must equal want. For want "x:\mod\a",
    // the id "a\k" has the parent "x:\mod\a" and is reported, while "a\b\k" has "x:\mod\a\b" and
    // is skipped.
    if (!(flags & PKCS11_BY_DIR_RECURSIVE)) {
      char dir[kPathMax + 1];
      if (!dir_form(full, dir)) continue;
      char* last = std::strrchr(dir, '\\');
      if (last == nullptr) continue;
      *last = 0;
      if (std::strcmp(dir, want) != 0) continue;
    }
    // A callback returning 0 ends the walk and makes the whole listing fail. It runs while the
    // search is still open, and full is a local buffer that is valid only during the call.
    if (cb(full, arg) == 0) result = fail(F, ERR_R_INTERNAL_ERROR);
  }
  PKCS11_OBJECT_find_final(o.get());
  return result;
}

}  // namespace vorna
