/*
 * Keeps X.509 certificates as token objects and plugs into CERT_CTX through a method table with
 * one read and one write function. A path splits into a base path, set on the token object, and an
 * object name, stored as CKA_ID. Writing creates the new object before it destroys older ones of
 * that name; reading finds the object and parses its CKA_VALUE. The import runs a read and a write
 * through one CERT_CTX, then reads the target back through a second.
 */
#include "keystore/pkcs11/pkcs11_cert.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "certmodel/x509_cmp.hpp"
#include "core/err.hpp"
#include "core/path.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"

namespace vorna {

namespace {

// Longest path without its terminator, so buffers are one byte larger.
constexpr size_t kPathMax = 1024;
constexpr int kLibCadb = 66;

using Object = std::unique_ptr<PKCS11_OBJECT, decltype(&PKCS11_OBJECT_free)>;
using Template = std::unique_ptr<PKCS11_ATTRIBUTES, decltype(&PKCS11_ATTRIBUTES_free)>;
using Text = std::unique_ptr<char, decltype(&std::free)>;

const CERT_CTX_METHOD kTokenMethod = {"certificate pkcs11 method", pkcs11_certificate_read, pkcs11_certificate_write};

int fail(int func, int reason) {
  PKCS11err(func, reason);
  return 0;
}

// Upper-case digits are refused, so a name such as "3A" is searched as text only.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Handles of the certificates whose CKA_ID is exactly these bytes.
bool collect(PKCS11_OBJECT* o, const void* id, CK_ULONG len, std::vector<CK_OBJECT_HANDLE>& out) {
  // Handles are appended to out, so two searches can share one list.
  Template t(PKCS11_ATTRIBUTES_certificate(), PKCS11_ATTRIBUTES_free);
  if (!t || !PKCS11_ATTRIBUTES_add(t.get(), CKA_ID, id, len) || !PKCS11_OBJECT_find_init(o, t.get())) return false;
  while (PKCS11_OBJECT_find_next(o)) out.push_back(o->handle);
  // A PKCS#11 session allows one active search, so this one must end before the next begins.
  PKCS11_OBJECT_find_final(o);
  return true;
}

// Every certificate the name finds: CKA_ID as the text, and, for a name of
// lower-case hex pairs, as the bytes it spells.
bool collect_named(PKCS11_OBJECT* o, const char* name, std::vector<CK_OBJECT_HANDLE>& out) {
  const size_t n = std::strlen(name);
  if (!collect(o, name, n, out)) return false;
  // An empty or odd-length name cannot be hex pairs, and the text search stands alone.
  if (n == 0 || n % 2 != 0) return true;
  std::vector<unsigned char> bytes(n / 2);
  for (size_t i = 0; i < n / 2; ++i) {
    const int hi = hex_digit(name[2 * i]);
    const int lo = hex_digit(name[2 * i + 1]);
    // Not being hex is no failure. The name "3a7f" is searched as its four characters and then as
    // the two bytes 0x3A 0x7F; "3a7g" only as characters.
    if (hi < 0 || lo < 0) return true;
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return collect(o, bytes.data(), bytes.size(), out);
}

// The object name and a token object on the base path of the path.
Object object_on(const char* path, Text& name, int func) {
  // Gives a NULL object, with an error under func, when any step fails; the name goes to the
  // caller through the Text reference.
  Object o(nullptr, PKCS11_OBJECT_free);
  char base[kPathMax + 1] = {0};
  name.reset(pkcs11_get_obj_id(path, base));
  if (!name) {
    fail(func, ERR_R_INTERNAL_ERROR);
    return o;
  }
  o.reset(PKCS11_OBJECT_new());
  if (!o || !PKCS11_OBJECT_set_pse_path(o.get(), base)) {
    o.reset();
    fail(func, ERR_R_INTERNAL_ERROR);
  }
  return o;
}

}  // namespace

const CERT_CTX_METHOD* CERT_CTX_pkcs11_method() { return &kTokenMethod; }

int pkcs11_certificate_write(CERT_CTX* ctx, int format) {
  constexpr int F = PKCS11_F_PKCS11_CERTIFICATE_WRITE;
  if (ctx == nullptr || ctx->path == nullptr || ctx->cert == nullptr || ctx->cert->x509 == nullptr) {
    return fail(F, ERR_R_PASSED_NULL_PARAMETER);
  }
  Text name(nullptr, std::free);
  Object o = object_on(reinterpret_cast<const char*>(ctx->path->data), name, F);
  if (!o) return 0;

  Template t(PKCS11_ATTRIBUTES_certificate(), PKCS11_ATTRIBUTES_free);
  BUFFER* value = CERT_get(ctx->cert, format);
  unsigned char* subject = nullptr;
  // Given a NULL pointer, i2d_X509_NAME allocates the output itself, which is why it is released
  // with OPENSSL_free below.
  const int subject_len = i2d_X509_NAME(X509_get_subject_name(ctx->cert->x509), &subject);
  static const char kLabel[] = "Certificate";
  const CK_ULONG category = static_cast<CK_ULONG>(ctx->category);
  // The chain tests t and value before using them and stops at the first failure. A category of 0
  // is left out. The template copies every value, so both buffers can be freed right after.
  bool ok = t && value != nullptr && subject_len > 0 &&
            PKCS11_ATTRIBUTES_add(t.get(), CKA_LABEL, kLabel, sizeof kLabel - 1) &&
            (category == 0 || PKCS11_ATTRIBUTES_add(t.get(), CKA_CERTIFICATE_CATEGORY, &category, sizeof category)) &&
            PKCS11_ATTRIBUTES_add(t.get(), CKA_ID, name.get(), std::strlen(name.get())) &&
            PKCS11_ATTRIBUTES_add(t.get(), CKA_VALUE, value->data, static_cast<CK_ULONG>(value->length)) &&
            PKCS11_ATTRIBUTES_add(t.get(), CKA_SUBJECT, subject, static_cast<CK_ULONG>(subject_len));
  BUFFER_free(value);
  ::OPENSSL_free(subject);
  if (!ok) return fail(F, ERR_R_INTERNAL_ERROR);
  if (!PKCS11_OBJECT_open_session(o.get()) || !PKCS11_OBJECT_login(o.get(), 0)) return fail(F, ERR_R_INTERNAL_ERROR);

  // The old handles are gathered before the new object exists, and destroyed only after it was
  // created, so a failed create leaves the previous certificate on the token.
  std::vector<CK_OBJECT_HANDLE> old;
  if (!collect_named(o.get(), name.get(), old)) return fail(F, ERR_R_INTERNAL_ERROR);
  if (!PKCS11_OBJECT_create(o.get(), t.get())) return fail(F, ERR_R_INTERNAL_ERROR);
  const CK_OBJECT_HANDLE made = o->handle;
  for (CK_OBJECT_HANDLE h : old) {
    if (h == made) continue;
    o->handle = h;
    // One failed removal does not stop the others, but the call then reports failure although the
    // new certificate is stored.
    if (!PKCS11_OBJECT_destroy(o.get())) ok = false;
  }
  o->handle = made;
  return ok ? 1 : fail(F, ERR_R_INTERNAL_ERROR);
}

int pkcs11_certificate_read(CERT_CTX* ctx) {
  constexpr int F = PKCS11_F_PKCS11_CERTIFICATE_READ;
  if (ctx == nullptr || ctx->path == nullptr) return fail(F, ERR_R_PASSED_NULL_PARAMETER);
  // The old certificate goes first, so from here on a failed read leaves ctx->cert NULL.
  CERT_free(ctx->cert);
  ctx->cert = nullptr;
  Text name(nullptr, std::free);
  Object o = object_on(reinterpret_cast<const char*>(ctx->path->data), name, F);
  if (!o) return 0;
  if (!PKCS11_OBJECT_open_session(o.get()) || !PKCS11_OBJECT_certificate_find(o.get(), name.get(), nullptr)) {
    return fail(F, ERR_R_INTERNAL_ERROR);
  }
  // The category is optional: when it is absent or has another size, ctx->category keeps its
  // value.
  CK_ULONG category = 0;
  CK_ULONG clen = sizeof category;
  if (PKCS11_OBJECT_get_attribute(o.get(), CKA_CERTIFICATE_CATEGORY, &category, &clen) && clen == sizeof category) {
    ctx->category = static_cast<int>(category);
  }
  // The first call asks for the length only. The upper limit is there because CERT_read takes an
  // int, and it also rejects the unavailable-length marker.
  CK_ULONG n = 0;
  if (!PKCS11_OBJECT_get_attribute(o.get(), CKA_VALUE, nullptr, &n) || n == 0 || n > 0x7FFFFFFF) {
    return fail(F, ERR_R_INTERNAL_ERROR);
  }
  std::vector<unsigned char> der(n);
  if (!PKCS11_OBJECT_get_attribute(o.get(), CKA_VALUE, der.data(), &n)) return fail(F, ERR_R_INTERNAL_ERROR);
  ctx->cert = CERT_read(der.data(), static_cast<int>(n));
  if (ctx->cert == nullptr) {
    VORNA_ERR(kLibCadb, F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

int pkcs11_import_certificate(const char* source, const char* directory, const char* destination, int category) {
  if (source == nullptr || destination == nullptr) return 0;
  // A token destination is used whole; any other is a plain name to be joined to directory, so one
  // with a colon is refused.
  char target[kPathMax + 1];
  if (is_pkcs11_token(destination)) {
    if (std::strlen(destination) > kPathMax) return 0;
    std::strcpy(target, destination);
  } else {
    if (std::strchr(destination, ':') != nullptr || directory == nullptr || directory[0] == '\0') return 0;
    std::string dir(directory);
    // Drops one trailing separator so the join does not double it: "store\" and "my.cer" give
    // "store\my.cer".
    if (dir.back() == '/' || dir.back() == '\\') dir.pop_back();
    const int n = std::snprintf(target, sizeof target, "%s\\%s", dir.c_str(), destination);
    // snprintf returns the length it needed, so a value above kPathMax means the path was cut off.
    if (n < 0 || static_cast<size_t>(n) > kPathMax) return 0;
  }
  using Ctx = std::unique_ptr<CERT_CTX, decltype(&CERT_CTX_free)>;
  Ctx in(CERT_CTX_new(), CERT_CTX_free);
  // The same context is pointed at the target after the read, still holding the certificate. The
  // category is set after the read because reading from a token can overwrite it.
  if (!in || !CERT_CTX_set_path(in.get(), source) || !CERT_CTX_read(in.get()) ||
      !CERT_CTX_set_path(in.get(), target) || !CERT_CTX_set_category(in.get(), category) ||
      !CERT_CTX_write(in.get(), 1)) {
    return 0;
  }
  // A fresh context proves that the target can be read back, rather than relying on what the first
  // one still holds.
  Ctx back(CERT_CTX_new(), CERT_CTX_free);
  return back && CERT_CTX_set_path(back.get(), target) && CERT_CTX_read(back.get()) ? 1 : 0;
}

}  // namespace vorna
