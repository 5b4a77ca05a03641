// The hashed-directory names and searches, and the callback lookup.
#include <cstring>
#include <string>

#include "certmodel/cert_split.hpp"
#include "certmodel/crl.hpp"
#include "certmodel/v3_akey.hpp"
#include "certmodel/v3ext_list.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certservices/x509_lu.hpp"
#include "core/buffer.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/mem.hpp"
#include "core/obj_mac.hpp"
#include "core/openssl.hpp"

namespace vorna {

namespace {

// Finds certificates and CRLs as files in one directory, where the file name is computed from what
// the searcher already knows, and offers a second lookup that asks an application callback
// instead. A name is a prefix letter and the hex SHA-1 of an encoded X509 name followed by key
// identifier or serial octets. A directory search builds the name, reads that file, compares the
// parsed object with the request and only then adds it to the caller's list. The directory or the
// callback sits in the lookup's method_data and has to be set through the ctrl function before a
// search can find anything.
constexpr int SHA_DIGEST_LENGTH = 20;

// The key identifier octets a name is hashed with: the authority keyIdentifier
// (NID 90) or the subjectKeyIdentifier (NID 82) of the list; none when the
// list or the extension is absent.
std::string key_id_of(const X509_EXTENSIONS* exts, int nid) {
  if (exts == nullptr || stack_num(exts) == 0) return {};
  V3EXTS* list = V3EXT_EXTENSIONS_parse(exts);
  std::string out;
  if (const V3EXT* e = list != nullptr ? V3EXT_get_v3ext_by_NID(list, nid) : nullptr; e != nullptr && e->value) {
    // The two extensions decode to different types: the authority one is a structure whose keyid
    // may be absent, the subject one is the octet string itself.
    const ::ASN1_STRING* id = nid == NID_authorityKeyIdentifier ? static_cast<const AUTHORITY_KEYID*>(e->value)->keyid
                                                                 : static_cast<const ::ASN1_STRING*>(e->value);
    // The octets are copied out because id points into the list that is freed next. With no octets
    // the result is empty and the file name depends on the X509 name alone.
    if (id != nullptr && id->length > 0) out.assign(reinterpret_cast<const char*>(id->data), id->length);
  }
  V3EXTS_free(list);
  return out;
}

// Returns a string from CRYPTO_malloc that the caller must release, or NULL for a missing name, a
// failed encoding or a failed allocation. The first i2d call only measures; the second writes
// through p, which it advances, so bytes itself is still the start of the encoding.
char* get_hash(char prefix, X509_NAME* name, const std::string& extra) {
  if (name == nullptr) return nullptr;
  const int n = i2d_X509_NAME(name, nullptr);
  if (n <= 0) return nullptr;
  std::string bytes(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(bytes.data());
  if (i2d_X509_NAME(name, &p) != n) return nullptr;
  bytes += extra;
  unsigned char md[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  // One prefix letter, 40 hex digits and the terminating NUL make 42 bytes.
  char* out = static_cast<char*>(CRYPTO_malloc(2 + 2 * SHA_DIGEST_LENGTH));
  if (out == nullptr) return nullptr;
  static const char kHex[] = "0123456789abcdef";
  out[0] = prefix;
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    // The high half of a byte comes first: 0x3f in md[0] gives '3' in out[1] and 'f' in out[2].
    // The last digit lands in out[40], just before the NUL in out[41].
    out[1 + 2 * i] = kHex[md[i] >> 4];
    out[2 + 2 * i] = kHex[md[i] & 15];
  }
  out[1 + 2 * SHA_DIGEST_LENGTH] = '\0';
  return out;
}

struct HashData {
  // Owned copy of the directory path; NULL until one is set, and searches then find nothing.
  char* dir;
  long flags;
};

int hash_new(X509_LOOKUP* ctx) {
  auto* d = static_cast<HashData*>(CRYPTO_malloc(sizeof(HashData)));
  if (d == nullptr) return 0;
  d->dir = nullptr;
  d->flags = 0;
  ctx->method_data = d;
  return 1;
}

void hash_free(X509_LOOKUP* ctx) {
  auto* d = static_cast<HashData*>(ctx->method_data);
  if (d == nullptr) return;
  CRYPTO_free(d->dir);
  CRYPTO_free(d);
  ctx->method_data = nullptr;
}

int hash_ctrl(X509_LOOKUP* ctx, int cmd, const char* argc, long argl, char**) {
  auto* d = static_cast<HashData*>(ctx->method_data);
  if (d == nullptr) return 0;
  if (cmd == X509_L_HASH_SET_DIR) {
    char* copy = nullptr;
    if (argc != nullptr) {
      const size_t n = std::strlen(argc) + 1;
      // The copy is made before the old path is freed, so a failed allocation leaves the previous
      // directory in force. A NULL argc skips the copy and clears the directory.
      if ((copy = static_cast<char*>(CRYPTO_malloc(n))) == nullptr) return 0;
      std::memcpy(copy, argc, n);
    }
    CRYPTO_free(d->dir);
    d->dir = copy;
    return 1;
  }
  if (cmd == X509_L_HASH_SET_FLAGS) {
    d->flags = argl;
    return 1;
  }
  return 0;
}

// The whole file of that name in the lookup's directory; NULL when there is
// no directory or no such file.
BUFFER* read_named(X509_LOOKUP* ctx, char* name) {
  auto* d = static_cast<HashData*>(ctx->method_data);
  BUFFER* b = nullptr;
  if (name != nullptr && d != nullptr && d->dir != nullptr && *d->dir != '\0') {
    const std::string path = std::string(d->dir) + "/" + name;
    b = BUFFER_read_file(path.c_str());
  }
  // The name is consumed on each path, found or not, which lets callers pass the result of a hash
  // function directly, NULL included.
  CRYPTO_free(name);
  return b;
}

X509* read_cert(X509_LOOKUP* ctx, char* name) {
  BUFFER* b = read_named(ctx, name);
  X509* x = nullptr;
  if (b != nullptr && b->length > 0) {
    if (CERT* c = CERT_read(b->data, b->length)) {
      x = c->x509;
      // CERT_free gives up the reference held by the parsed view, so x needs one of its own first
      // or it would be gone with c.
      CRYPTO_add(&x->references, 1, CRYPTO_LOCK_X509);
      CERT_free(c);
    }
  }
  BUFFER_free(b);
  // A missing or unreadable file counts as not found, so its errors are cleared from the queue.
  ERR_clear_error();
  // Trust comes from where the file was found: only a lookup of level 1 marks a certificate, and
  // only when its subject equals its issuer.
  if (x != nullptr && ctx->level == 1 && x->cert_info != nullptr &&
      X509_NAME_cmp(x->cert_info->subject, x->cert_info->issuer) == 0)
    x->trusted = 1;
  return x;
}

// Takes over the caller's reference to x: it passes to the list on a match and is released
// otherwise, also when the push fails. The answer is 1 either way, so success has to be read from
// the list.
int keep_or_drop(Stack<X509>* list, X509* x, bool match) {
  if (match && stack_push(list, x)) return 1;
  X509_free(x);
  return 1;
}

// The name and extensions are those of the child certificate. Its authority keyIdentifier yields
// the same 's' name that X509_subject_keyid_hash gives for an issuer with that subject and key
// identifier.
int hash_by_subject_keyid(X509_LOOKUP* ctx, X509_NAME* name, X509_EXTENSIONS* exts, Stack<X509>* list, int) {
  X509* x = read_cert(ctx, X509_issuer_keyid_hash(name, exts));
  if (x == nullptr) return 1;
  return keep_or_drop(list, x, X509_name_keyid_cmp(x, name, exts) == 0);
}

int hash_by_issuer_serial(X509_LOOKUP* ctx, X509_NAME* name, ::ASN1_INTEGER* serial, Stack<X509>* list, int) {
  X509* x = read_cert(ctx, X509_issuer_serial_hash(name, serial));
  if (x == nullptr) return 1;
  // The file name is only a hint about the content, so serial and issuer are compared again before
  // the certificate is accepted.
  const bool match = x->cert_info->serialNumber != nullptr && serial != nullptr &&
                     ::ASN1_STRING_cmp(x->cert_info->serialNumber, serial) == 0 &&
                     X509_NAME_cmp(x->cert_info->issuer, name) == 0;
  return keep_or_drop(list, x, match);
}

int hash_crl_by_issuer_keyid(X509_LOOKUP* ctx, X509* x, Stack<X509_CRL>* list, int, const struct tm*) {
  if (x == nullptr || x->cert_info == nullptr) return 0;
  X509_CINF* ci = x->cert_info;
  // A self-issued certificate signs its own CRL, so its subjectKeyIdentifier names the key; for
  // others the authority keyIdentifier does. Both lead to an 'r' name over the issuer.
  const bool self = X509_NAME_cmp(ci->subject, ci->issuer) == 0;
  char* fname = self ? X509_crl_subject_keyid_hash(ci->issuer, ci->extensions)
                     : X509_crl_issuer_keyid_hash(ci->issuer, ci->extensions);
  BUFFER* b = read_named(ctx, fname);
  X509_CRL* crl = nullptr;
  if (b != nullptr && b->length > 0) {
    if (CRL* r = CRL_read(b->data, b->length)) {
      crl = r->crl;
      CRYPTO_add(&crl->references, 1, CRYPTO_LOCK_X509_CRL);
      CRL_free(r);
    }
  }
  BUFFER_free(b);
  ERR_clear_error();
  if (crl == nullptr) return 1;
  if (X509_CRL_name_keyid_cmp(crl, x) == 0 && stack_push(list, crl)) return 1;
  X509_CRL_free(crl);
  return 1;
}

const X509_LOOKUP_METHOD kHash = {
    "hashed directory", hash_new, hash_free, nullptr, nullptr, hash_ctrl,
    hash_crl_by_issuer_keyid, hash_by_issuer_serial, hash_by_subject_keyid,
};

// ---- callback ----

int cb_ctrl(X509_LOOKUP* ctx, int cmd, const char* argc, long, char**) {
  if (cmd != X509_L_CALLBACK_SET) return 0;
  // The callback pointer travels in the string argument and is stored as it is. The method table
  // has no free function, so nothing releases it.
  ctx->method_data = const_cast<char*>(argc);
  return 1;
}

int cb_by_issuer_serial(X509_LOOKUP* ctx, X509_NAME* name, ::ASN1_INTEGER* serial, Stack<X509>* list, int) {
  auto cb = reinterpret_cast<X509_LOOKUP_CALLBACK>(ctx->method_data);
  if (cb == nullptr) return 0;
  int len = 0;
  // With a NULL buffer the callback only reports the length needed; zero or a refusal means
  // nothing was found.
  if (cb(1, name, serial, 0, 0, nullptr, &len) == 0 || len <= 0) return 1;
  auto* buf = static_cast<unsigned char*>(CRYPTO_malloc(static_cast<size_t>(len)));
  if (buf == nullptr) {
    cb(0, name, serial, 0, 0, nullptr, &len);
    return 1;
  }
  int got = len;
  X509* x = nullptr;
  // The second call fills the buffer. A reported length above the allocated one is refused, as
  // parsing it would read past the end of buf.
  if (cb(1, name, serial, 0, 0, buf, &got) != 0 && got > 0 && got <= len) {
    if (CERT* c = CERT_read(buf, got)) {
      x = c->x509;
      CRYPTO_add(&x->references, 1, CRYPTO_LOCK_X509);
      CERT_free(c);
    }
  }
  CRYPTO_free(buf);
  ERR_clear_error();
  if (x == nullptr) return 1;
  const bool match = x->cert_info->serialNumber != nullptr && serial != nullptr &&
                     ::ASN1_STRING_cmp(x->cert_info->serialNumber, serial) == 0 &&
                     X509_NAME_cmp(x->cert_info->issuer, name) == 0;
  return keep_or_drop(list, x, match);
}

const X509_LOOKUP_METHOD kCallback = {
    "callback", nullptr, nullptr, nullptr, nullptr, cb_ctrl, nullptr, cb_by_issuer_serial, nullptr,
};

}  // namespace

const X509_LOOKUP_METHOD* X509_LOOKUP_hash() { return &kHash; }
const X509_LOOKUP_METHOD* X509_LOOKUP_callback() { return &kCallback; }

// The four key identifier names differ in two ways: 's' for certificates and 'r' for CRLs, and
// whether the octets come from the subject or the authority extension. The caller frees the
// result.
char* X509_subject_keyid_hash(X509_NAME* name, const X509_EXTENSIONS* exts) {
  return get_hash('s', name, key_id_of(exts, NID_subjectKeyIdentifier));
}
char* X509_issuer_keyid_hash(X509_NAME* name, const X509_EXTENSIONS* exts) {
  return get_hash('s', name, key_id_of(exts, NID_authorityKeyIdentifier));
}
char* X509_crl_issuer_keyid_hash(X509_NAME* name, const X509_EXTENSIONS* exts) {
  return get_hash('r', name, key_id_of(exts, NID_authorityKeyIdentifier));
}
char* X509_crl_subject_keyid_hash(X509_NAME* name, const X509_EXTENSIONS* exts) {
  return get_hash('r', name, key_id_of(exts, NID_subjectKeyIdentifier));
}
char* X509_issuer_serial_hash(X509_NAME* name, const ::ASN1_INTEGER* serial) {
  if (serial == nullptr) return nullptr;
  // Only the content octets of the serial are appended, without tag or length.
  return get_hash('i', name, std::string(reinterpret_cast<const char*>(serial->data), serial->length));
}

}  // namespace vorna
