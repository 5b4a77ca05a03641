/*
 * Computes digests of public keys, of encoded names and of plain bytes, and returns them as new
 * buffers the caller frees. A key is digested over its public key bits, a name over its DER,
 * either as it stands or after being rebuilt in a canonical form. Two caches save repeated work:
 * one inside the X509_PUBKEY record, one a small ring of recent names. Both are searched under a
 * lock, the digest is computed with that lock released, and the result is stored under the lock
 * again, so two threads may compute the same value twice but store equal bytes.
 */
#include "certmodel/finger_print.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "certmodel/x509_name_split.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "core/charset.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/names.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {

namespace {

constexpr int kLibCadb = 66;
// EVP_PKEY_get_keyid reports under this library; the other functions here report under kLibCadb,
// so a failed key fingerprint queues an error under each.
constexpr int kLibEvp = 6;

// Digest of len bytes into out; 1 or 0.
int digest(const EVP_MD* md, const void* data, size_t len, unsigned char* out, unsigned int* outlen) {
  EVP_MD_CTX ctx;
  // The cleanup below runs even when EVP_DigestInit failed, so the context needs a defined state
  // from the start.
  std::memset(&ctx, 0, sizeof ctx);
  int ok = EVP_DigestInit(&ctx, md);
  // Empty input skips the update and gives the digest of the empty message, so data may be NULL
  // when len is 0.
  if (ok && len > 0) ok = EVP_DigestUpdate(&ctx, data, len);
  ok = ok && EVP_DigestFinal(&ctx, out, outlen);
  EVP_MD_CTX_cleanup(&ctx);
  return ok;
}

BUFFER* digest_buffer(const EVP_MD* md, const void* data, size_t len, int func, int reason) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  BUFFER* b = nullptr;
  // A NULL md fails like a digest error, which lets callers pass the result of a lookup by name
  // without testing it first.
  if (md != nullptr && digest(md, data, len, out, &n)) b = BUFFER_fill(out, static_cast<int>(n));
  if (b == nullptr) VORNA_ERR(kLibCadb, func, reason);
  return b;
}

// The DER of a name in a string, empty when it cannot be encoded.
std::string name_der(X509_NAME* name) {
  // The first call only measures, the second writes. The encoder moves the pointer it is given
  // past the output, so it gets a separate p.
  const int len = i2d_X509_NAME(name, nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<size_t>(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509_NAME(name, &p) != len) return {};
  return der;
}

// The row order sets the order of the result, and type is the string type a value is written in
// again. Names that differ only in the string types used, or in how different attributes are
// interleaved, can thus give the same canonical form. Attributes without a row are left out.
struct CanonicalRow {
  int nid;
  int type;
};

// The attributes of the canonical name, in its order, with their string types.
constexpr CanonicalRow kCanonical[] = {
    {14, V_ASN1_PRINTABLESTRING}, {16, V_ASN1_UTF8STRING},     {15, V_ASN1_UTF8STRING},
    {17, V_ASN1_UTF8STRING},      {18, V_ASN1_UTF8STRING},     {106, V_ASN1_UTF8STRING},
    {100, V_ASN1_UTF8STRING},     {99, V_ASN1_UTF8STRING},     {13, V_ASN1_UTF8STRING},
    {223, V_ASN1_UTF8STRING},     {342, V_ASN1_NUMERICSTRING}, {334, V_ASN1_NUMERICSTRING},
    {341, V_ASN1_NUMERICSTRING},  {345, V_ASN1_NUMERICSTRING}, {338, V_ASN1_PRINTABLESTRING},
    {339, V_ASN1_PRINTABLESTRING}, {48, V_ASN1_IA5STRING},     {105, V_ASN1_PRINTABLESTRING},
};
constexpr int kCanonicalFlags = 17;

// An entry's value as CP1251 text (what the split writes, before the
// conversion to the output character set); false when it cannot be written.
bool cp1251_value(const X509_NAME_ENTRY* ne, std::string* text) {
  ::BIO* mem = ::BIO_new(::BIO_s_mem());
  if (mem == nullptr) return false;
  int type = 0;
  bool ok = true;
  if (ne->value != nullptr && ne->value->length > 0) {
    ok = name_value_text_ex(mem, ne->value, &type, SYMSET_CP1251) != 0;
  } else if (ne->postal != nullptr) {
    // A value kept as several lines is written line by line to the same stream, with no separator
    // added here; missing lines are skipped.
    for (int k = 0, m = stack_num(ne->postal); ok && k < m; ++k) {
      const ::ASN1_STRING* line = stack_value(ne->postal, k);
      if (line != nullptr) ok = name_value_text_ex(mem, line, &type, SYMSET_CP1251) != 0;
    }
  }
  char* p = nullptr;
  const long len = ::BIO_ctrl(mem, BIO_CTRL_INFO, 0, &p);
  // An empty value leaves text untouched and still counts as success, so the caller should pass an
  // empty string.
  if (ok && len > 0) text->assign(p, static_cast<size_t>(len));
  ::BIO_free(mem);
  return ok;
}

}  // namespace

int EVP_PKEY_get_keyid(EVP_PKEY* pkey, const EVP_MD* md, unsigned char* out, unsigned int* outlen) {
  X509_PUBKEY* spki = nullptr;
  int ok = 0;
  // The key is turned into a temporary SubjectPublicKeyInfo to reach its encoded bits. Only those
  // bits are digested, not the algorithm beside them. The buffer at out must have room for the
  // whole digest of md.
  if (pkey != nullptr && md != nullptr && out != nullptr && outlen != nullptr && X509_PUBKEY_set(&spki, pkey) == 1 &&
      spki->public_key != nullptr) {
    const ::ASN1_STRING* bits = spki->public_key;
    ok = digest(md, bits->data, bits->length > 0 ? static_cast<size_t>(bits->length) : 0, out, outlen);
  }
  X509_PUBKEY_free(spki);
  if (!ok) VORNA_ERR(kLibEvp, EVP_F_EVP_PKEY_GET_KEYID, EVP_R_EVP_LIB);
  return ok;
}

BUFFER* EVP_PKEY_get_finger_print(EVP_PKEY* key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  BUFFER* b = nullptr;
  if (EVP_PKEY_get_keyid(key, EVP_rus_hash(), out, &n) == 1) b = BUFFER_fill(out, static_cast<int>(n));
  if (b == nullptr) VORNA_ERR(kLibCadb, CADB_F_FINGER_PRINT_GET, CADB_R_FINGER_PRINT);
  return b;
}

BUFFER* X509_PUBKEY_get_finger_print(X509_PUBKEY* spki, EVP_PKEY* key) {
  if (spki == nullptr || key == nullptr) return EVP_PKEY_get_finger_print(key);
  {
    LockGuard g(CRYPTO_LOCK_EVP_PKEY, __FILE__, __LINE__);
    // The stored fingerprint belongs to the key object this record holds. A different key object,
    // even one with equal contents, is computed afresh.
    if (spki->pkey == key && spki->finger_print_length > 0) {
      BUFFER* b = BUFFER_fill(spki->finger_print, spki->finger_print_length);
      if (b == nullptr) VORNA_ERR(kLibCadb, CADB_F_FINGER_PRINT_GET, CADB_R_FINGER_PRINT);
      return b;
    }
  }
  BUFFER* b = EVP_PKEY_get_finger_print(key);
  // A digest too long for the record's array is still returned, only not stored.
  if (b != nullptr && b->length > 0 && static_cast<size_t>(b->length) <= sizeof spki->finger_print) {
    LockGuard g(CRYPTO_LOCK_EVP_PKEY, __FILE__, __LINE__);
    // Checked again because the lock was released during the computation and the record may hold
    // another key by now.
    if (spki->pkey == key) {
      std::memcpy(spki->finger_print, b->data, static_cast<size_t>(b->length));
      spki->finger_print_length = b->length;
    }
  }
  return b;
}

namespace {

// The fingerprints of the names seen last, by their DER: chain verification
// fingerprints the same issuer names again and again. Under lock 30, as the
// other cached name texts.
struct NameFingerPrint {
  std::string der;
  unsigned char digest[32];
};
constexpr size_t kKeptNames = 8;
constexpr size_t kKeptNameSize = 1024;
// Unused slots have an empty der. They match no lookup, because an empty encoding is refused
// before the search.
NameFingerPrint g_names[kKeptNames];
size_t g_next_name = 0;

}  // namespace

BUFFER* X509_NAME_finger_print(X509_NAME* name) {
  const std::string der = name != nullptr ? name_der(name) : std::string();
  if (der.empty()) {
    VORNA_ERR(kLibCadb, CADB_F_FINGER_PRINT_GET, CADB_R_FINGER_PRINT);
    return nullptr;
  }
  const bool keep = der.size() <= kKeptNameSize;
  if (keep) {
    LockGuard g(CRYPTO_LOCK_ASN1, __FILE__, __LINE__);
    for (const NameFingerPrint& n : g_names) {
      // The whole encoding is compared, so a hit means the same bytes; the same name encoded with
      // other string types is a separate entry.
      if (n.der == der) {
        BUFFER* b = BUFFER_fill(n.digest, sizeof n.digest);
        if (b == nullptr) VORNA_ERR(kLibCadb, CADB_F_FINGER_PRINT_GET, CADB_R_FINGER_PRINT);
        return b;
      }
    }
  }
  BUFFER* b = digest_buffer(EVP_rus_hash(), der.data(), der.size(), CADB_F_FINGER_PRINT_GET, CADB_R_FINGER_PRINT);
  // A slot holds exactly 32 bytes and a hit returns all of them, so a digest of any other length
  // must not be stored.
  if (keep && b != nullptr && b->length == static_cast<int>(sizeof g_names[0].digest)) {
    try {
      LockGuard g(CRYPTO_LOCK_ASN1, __FILE__, __LINE__);
      NameFingerPrint& n = g_names[g_next_name];
      n.der.clear();  // matches nothing should the copy fail
      n.der = der;
      std::memcpy(n.digest, b->data, sizeof n.digest);
      // Slots are replaced in turn: after slot 7 comes (7 + 1) % 8 = 0, so the ninth new name
      // pushes out the first. The index moves last, so a slot whose copy failed is the next one
      // used.
      g_next_name = (g_next_name + 1) % kKeptNames;
    } catch (...) {
      // Not kept: the next call digests again.
    }
  }
  return b;
}

X509_NAME* X509_NAME_canonical(const X509_NAME* name) {
  X509_NAME* c = name != nullptr ? X509_NAME_new() : nullptr;
  bool ok = c != nullptr;
  try {
    const int n = ok ? stack_num(name->entries) : 0;
    // Each row scans all entries, so the result follows the table while entries of one attribute
    // keep their own order: entries with NIDs 13, 14, 13 come out as 14, 13, 13.
    for (const CanonicalRow& row : kCanonical) {
      for (int i = 0; ok && i < n; ++i) {
        const X509_NAME_ENTRY* ne = stack_value(name->entries, i);
        if (ne->object == nullptr || OBJ_obj2nid(ne->object) != row.nid) continue;
        std::string text;
        ok = cp1251_value(ne, &text) &&
             X509_NAME_add(c, row.nid, text.c_str(), static_cast<int>(text.size()), row.type, kCanonicalFlags) == 1;
      }
    }
  } catch (...) {
    // An exception from the string work ends like any other failure: the partly built name is
    // freed and NULL returned.
    ok = false;
  }
  if (!ok) {
    X509_NAME_free(c);
    VORNA_ERR(kLibCadb, CADB_F_FINGER_PRINT_GET, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  return c;
}

BUFFER* X509_NAME_get_digest(X509_NAME* name, int canonical) {
  if (name == nullptr) {
    VORNA_ERR(kLibCadb, CADB_F_FINGER_PRINT_GET, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  X509_NAME* c = nullptr;
  // X509_NAME_canonical has already queued its error. Without canonical, c stays NULL and the name
  // itself is encoded.
  if (canonical != 0 && (c = X509_NAME_canonical(name)) == nullptr) return nullptr;
  std::string der;
  try {
    der = name_der(c != nullptr ? c : name);
  } catch (...) {
  }
  X509_NAME_free(c);
  if (der.empty()) {
    VORNA_ERR(kLibCadb, CADB_F_FINGER_PRINT_GET, CADB_R_FINGER_PRINT);
    return nullptr;
  }
  return digest_buffer(EVP_get_digestbyname(OBJ_nid2sn(NID_RUS_HASH_CP)), der.data(), der.size(),
                       CADB_F_FINGER_PRINT_GET, CADB_R_FINGER_PRINT);
}

BUFFER* FINGER_PRINT_get(int md_nid, const void* data, int len) {
  const char* sn = OBJ_nid2sn(md_nid);
  const EVP_MD* md = sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
  // NULL data is accepted with length 0 and gives the digest of empty input; an unknown NID or
  // digest name fails here.
  if (md == nullptr || len < 0 || (data == nullptr && len > 0)) {
    VORNA_ERR(kLibCadb, CADB_F_FINGER_PRINT_GET, CADB_R_FINGER_PRINT);
    return nullptr;
  }
  return digest_buffer(md, data, static_cast<size_t>(len), CADB_F_FINGER_PRINT_GET, CADB_R_FINGER_PRINT);
}

BUFFER* FINGER_PRINT_get_hex(int md_nid, const void* data, int len) {
  BUFFER* d = FINGER_PRINT_get(md_nid, data, len);
  if (d == nullptr) return nullptr;
  BUFFER* hex = nullptr;
  try {
    std::string text;
    char pair[4];
    for (int i = 0; i < d->length; ++i) {
      // The last byte gets no colon: 0a ff 03 becomes 0a:ff:03, and 32 bytes make 95 characters.
      // Two digits, the colon and the terminator fill pair exactly.
      std::snprintf(pair, sizeof pair, i + 1 < d->length ? "%02x:" : "%02x", d->data[i]);
      text += pair;
    }
    hex = BUFFER_fill(text.data(), static_cast<int>(text.size()));
  } catch (...) {
  }
  BUFFER_free(d);
  if (hex == nullptr) VORNA_ERR(kLibCadb, CADB_F_FINGER_PRINT_GET, ERR_R_MALLOC_FAILURE);
  return hex;
}

}  // namespace vorna
