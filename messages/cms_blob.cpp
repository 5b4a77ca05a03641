// The password-protected blob over the CMS object, and the PSE's masks
// sealing installed at start-up.
#include "messages/cms_blob.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "certmodel/cadb_v3ext.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "core/startup.hpp"
#include "keystore/cadb_err.hpp"
#include "keystore/pse_ctx.hpp"
#include "messages/cms.hpp"
#include "messages/cms_read.hpp"
#include "messages/pk7_local.hpp"

namespace vorna {

namespace {

// BUFFER_encrypt, BUFFER_decrypt and both masks functions use this count. A blob does not record
// it, so with another value here those calls could no longer open what they sealed before.
constexpr int kIterations = 2048;

void cadb_err(int func, int reason) { VORNA_ERR(ERR_LIB_CADB, func, reason); }

// The specific reason is queued first and the general entry last. Reason 0 leaves the first one
// out, for use after a failing CMS call, which reports under its own library.
BUFFER* fail(int func, int reason) {
  if (reason != 0) cadb_err(func, reason);
  cadb_err(func, CADB_R_CADB_LIB);
  return nullptr;
}

// Plain release for messages being built; parsed ones go through ParsedFree, which wipes first.
struct CmsFree {
  void operator()(CMS* c) const { CMS_free(c); }
};
using CmsPtr = std::unique_ptr<CMS, CmsFree>;
struct BufferFree {
  void operator()(BUFFER* b) const { BUFFER_free(b); }
};
using BufferPtr = std::unique_ptr<BUFFER, BufferFree>;

// The content key, wiped on every way out.
struct Key {
  // Sized for the longest key of any cipher, because CMS_passwd2key writes as many bytes as the
  // cipher needs and reports the number in len.
  unsigned char k[EVP_MAX_KEY_LENGTH] = {};
  int len = 0;
  // The whole array is wiped rather than len bytes, so the result does not depend on how far a
  // failed derivation got.
  ~Key() { secure_zero(k, sizeof k); }
};

// A UTF-8 copy of a password, wiped and released on every way out.
struct Utf8 {
  char* p = nullptr;
  int len = 0;
  ~Utf8() {
    if (p == nullptr) return;
    secure_zero(p, static_cast<size_t>(len));
    std::free(p);
  }
};

// A length below 1 means NUL-terminated text: ("secret", 0) gives 6, while ("secret", 3) stays 3.
// Binary input that may contain zero bytes needs its true length, since strlen stops at the first
// one. A null pointer leaves len unchanged.
int text_len(const void* p, int len) {
  return len < 1 && p != nullptr ? static_cast<int>(std::strlen(static_cast<const char*>(p))) : len;
}

// Wipes what a parsed object holds of a decrypted content before it is freed:
// the tree's content octets and the content key beside an encryptedData.
void wipe_parsed(CMS* cms) {
  if (cms == nullptr || cms->p7 == nullptr || cms->p7->d.ptr == nullptr) return;
  PKCS7* p7 = cms->p7;
  auto wipe = [](::ASN1_STRING* s) {
    if (s != nullptr && s->data != nullptr && s->length > 0) secure_zero(s->data, static_cast<size_t>(s->length));
  };
  const int nid = p7_record_type(p7);
  if (nid == NID_digestedData) {
    PKCS7* inner = p7->d.digest->contents;
    // The union member d.data is an octet string only for a data content or one held raw; for
    // another type the same pointer leads to a structure, so it must not be wiped through this
    // path.
    if (inner != nullptr && inner->d.ptr != nullptr &&
        (pk7_local::type_nid(inner) == NID_pkcs7_data || (inner->flags & PKCS7_FLAG_RAW_CONTENT) != 0))
      wipe(inner->d.data);
  } else if (nid == NID_encryptedData) {
    wipe(p7->d.encrypted->key);
  }
}

// The wipe has to come first, as it finds the octets through the tree that CMS_free releases.
struct ParsedFree {
  void operator()(CMS* c) const {
    wipe_parsed(c);
    CMS_free(c);
  }
};
using ParsedPtr = std::unique_ptr<CMS, ParsedFree>;

}  // namespace

// Works in two passes: the data becomes a complete digestedData message, and the binary encoding
// of that message is then the plaintext of an encryptedData message. The digest is thus encrypted
// along with the data, and _decrypt undoes the two layers in the opposite order.
BUFFER* _BUFFER_encrypt(const unsigned char* data, int len, int cipher_nid, const char* passwd, int passwd_len,
                        int iterations, int /*ignored*/, int form) {
  constexpr int F = CADB_F_BUFFER_ENCRYPT;
  if (data == nullptr || passwd == nullptr) return fail(F, ERR_R_INTERNAL_ERROR);
  len = text_len(data, len);
  passwd_len = text_len(passwd, passwd_len);
  if (iterations < 1) iterations = kIterations;
  const int cipher = cipher_nid == NID_DES_EDE3_CBC ? NID_DES_EDE3_CBC : NID_RUS_GAMMAR;

  BufferPtr inner;
  {
    CmsPtr digested(CMS_new());
    if (!digested || CMS_set_type(digested.get(), NID_digestedData, 0) != 1 ||
        CMS_update(digested.get(), data, len) != 1 || CMS_final(digested.get()) != 1)
      return fail(F, 0);
    // The inner message is taken in binary whatever form the caller asked for; form applies to the
    // outer message only.
    inner.reset(CMS_get(digested.get(), 1));
    if (!inner || inner->data == nullptr) return fail(F, 0);
  }
  Key key;
  CmsPtr encrypted(CMS_new());
  // The order matters: the type comes first because the key can be set on an encryptedData only,
  // and cipher and key come before CMS_update because its first call opens the chain. The
  // derivation and CMS_set_cipher must be given the same cipher, or the key length would not
  // match.
  if (!encrypted || CMS_set_type(encrypted.get(), NID_encryptedData, 0) != 1 ||
      CMS_set_content_type(encrypted.get(), NID_digestedData) != 1 || CMS_set_cipher(encrypted.get(), cipher) != 1 ||
      CMS_passwd2key(cipher, passwd, passwd_len, key.k, &key.len, iterations) != 1 ||
      CMS_encrypted_set_key(encrypted.get(), key.k, key.len) != 1 ||
      CMS_update(encrypted.get(), inner->data, inner->length) != 1 || CMS_final(encrypted.get()) != 1)
    return fail(F, 0);
  BUFFER* blob = CMS_get(encrypted.get(), form == 2 ? 2 : 1);
  if (blob == nullptr) return fail(F, 0);
  return blob;
}

BUFFER* _BUFFER_encrypt_ex(const unsigned char* data, int len, int cipher_nid, const char* passwd, int passwd_len,
                           int iterations, int ignored, int form, int raw) {
  constexpr int F = CADB_F_BUFFER_ENCRYPT;
  if (passwd == nullptr) return fail(F, ERR_R_INTERNAL_ERROR);
  passwd_len = text_len(passwd, passwd_len);
  // The length is resolved above, so an empty string given with length 0 is still 0 here and skips
  // the conversion.
  if (raw != 0 || passwd_len == 0)
    return _BUFFER_encrypt(data, len, cipher_nid, passwd, passwd_len, iterations, ignored, form);
  Utf8 u;
  u.p = convert_to_utf8(passwd, passwd_len, &u.len);
  // An empty conversion result must stop here: _BUFFER_encrypt would take length 0 as a request to
  // measure the text with strlen.
  if (u.p == nullptr || u.len <= 0) return fail(F, ERR_R_INTERNAL_ERROR);
  return _BUFFER_encrypt(data, len, cipher_nid, u.p, u.len, iterations, ignored, form);
}

// The password bytes go into the key derivation as given; only _BUFFER_encrypt_ex with raw 0
// converts them.
BUFFER* BUFFER_encrypt_ex(const unsigned char* data, int len, int cipher_nid, const char* passwd, int passwd_len,
                          int iterations, int ignored) {
  return _BUFFER_encrypt(data, len, cipher_nid, passwd, passwd_len, iterations, ignored, 1);
}

BUFFER* BUFFER_encrypt(const unsigned char* data, int len, int cipher_nid, const char* passwd, int passwd_len) {
  return BUFFER_encrypt_ex(data, len, cipher_nid, passwd, passwd_len, kIterations, 0);
}

BUFFER* _decrypt(const unsigned char* blob, int len, const char* passwd, int passwd_len, int iterations) {
  constexpr int F = CADB_F_BUFFER_DECRYPT;
  if (blob == nullptr || passwd == nullptr) return fail(F, ERR_R_INTERNAL_ERROR);
  len = text_len(blob, len);
  passwd_len = text_len(passwd, passwd_len);

  ParsedPtr encrypted(CMS_new());
  // CMS_get_type does the parsing of what CMS_update collected, and so must run before
  // encrypted->cipher is read below.
  if (!encrypted || CMS_update(encrypted.get(), blob, len) != 1 ||
      CMS_get_type(encrypted.get()) != NID_encryptedData)
    return fail(F, CADB_R_ENCRYPTED_DATA_EXPECTED);
  BufferPtr inner;
  {
    // The block limits the life of the key: it is wiped as soon as the decrypted bytes are in
    // inner, and on each early return too.
    Key key;
    // The cipher comes from the message, which is why no caller passes one; it also settles the
    // key length and the hash of the derivation.
    const int cipher = encrypted->cipher;
    if (CMS_passwd2key(cipher, passwd, passwd_len, key.k, &key.len, iterations) != 1 ||
        CMS_encrypted_set_key(encrypted.get(), key.k, key.len) != 1 || CMS_decrypt_encrypted(encrypted.get()) != 1)
      return fail(F, ERR_R_INTERNAL_ERROR);
    inner.reset(CMS_get_content(encrypted.get()));
    if (!inner) return fail(F, ERR_R_INTERNAL_ERROR);
  }
  ParsedPtr digested(CMS_new());
  // A wrong password usually shows up here, when the decrypted bytes do not parse as a
  // digestedData message. An empty result is refused before it is fed in.
  if (!digested || inner->length <= 0 || CMS_update(digested.get(), inner->data, inner->length) != 1 ||
      CMS_get_type(digested.get()) != NID_digestedData)
    return fail(F, CADB_R_DIGESTED_DATA_EXPECTED);
  if (digested->content_type != NID_pkcs7_data) return fail(F, CADB_R_DATA_EXPECTED);
  // Besides comparing the digest, this call saves the content that CMS_get_content returns, so it
  // cannot be moved after it.
  if (CMS_verify_digested(digested.get()) != 1) return fail(F, CADB_R_INTEGRITY_CHECK_VALUE_FAILURE);
  BUFFER* out = CMS_get_content(digested.get());
  if (out == nullptr) return fail(F, CADB_R_INTEGRITY_CHECK_VALUE_FAILURE);
  return out;
}

BUFFER* _BUFFER_decrypt_ex(const unsigned char* blob, int len, const char* passwd, int passwd_len, int iterations,
                           int raw) {
  if (blob == nullptr || passwd == nullptr) return fail(CADB_F_BUFFER_DECRYPT, ERR_R_INTERNAL_ERROR);
  len = text_len(blob, len);
  passwd_len = text_len(passwd, passwd_len);
  if (raw != 0 || passwd_len == 0) return _decrypt(blob, len, passwd, passwd_len, iterations);
  Utf8 u;
  u.p = convert_to_utf8(passwd, passwd_len, &u.len);
  if (u.p == nullptr || u.len <= 0) return fail(CADB_F_BUFFER_ENCRYPT, ERR_R_INTERNAL_ERROR);
  // Set up before the first attempt, so that rewinding after a successful second one removes what
  // the first attempt queued.
  const pk7_local::QueueRewind first;
  if (BUFFER* out = _decrypt(blob, len, u.p, u.len, iterations); out != nullptr) return out;
  // The same bytes would fail the same way.
  if (u.len == passwd_len && std::memcmp(u.p, passwd, static_cast<size_t>(passwd_len)) == 0) return nullptr;
  BUFFER* out = _decrypt(blob, len, passwd, passwd_len, iterations);
  if (out != nullptr) first.rewind();  // the UTF-8 attempt's failure is no failure of the call
  return out;
}

BUFFER* _BUFFER_decrypt(const unsigned char* blob, int len, const char* passwd, int passwd_len, int iterations) {
  return _BUFFER_decrypt_ex(blob, len, passwd, passwd_len, iterations, 1);
}

BUFFER* BUFFER_decrypt_ex(const unsigned char* blob, int len, const char* passwd, int passwd_len, int iterations) {
  return _BUFFER_decrypt_ex(blob, len, passwd, passwd_len, iterations, 1);
}

BUFFER* BUFFER_decrypt(const unsigned char* blob, int len, const char* passwd, int passwd_len) {
  return BUFFER_decrypt_ex(blob, len, passwd, passwd_len, kIterations);
}

namespace {

// The PSE's masks part under its password: RUS-GAMMAR, 2048 iterations, the
// binary form, the password in UTF-8 (opening also tries it as given).
BUFFER* seal_masks(const BUFFER* clear, const unsigned char* passwd, int passwd_len) {
  // An empty buffer is refused because a length of 0 would be read further down as "use strlen",
  // and a BUFFER need not end in a zero byte.
  if (clear == nullptr || clear->data == nullptr || clear->length <= 0 || passwd == nullptr) return nullptr;
  return _BUFFER_encrypt_ex(clear->data, clear->length, NID_RUS_GAMMAR, reinterpret_cast<const char*>(passwd),
                            passwd_len, kIterations, 0, 1, 0);
}

// Must stay the mirror of seal_masks: the same iteration count, and raw 0 so that the password is
// converted in the same way first.
BUFFER* open_masks(const BUFFER* blob, const unsigned char* passwd, int passwd_len) {
  if (blob == nullptr || blob->data == nullptr || blob->length <= 0 || passwd == nullptr) return nullptr;
  return _BUFFER_decrypt_ex(blob->data, blob->length, reinterpret_cast<const char*>(passwd), passwd_len, kIterations,
                            0);
}

}  // namespace

void PSE_masks_blob_init() { PSE_CTX_set_masks_hooks(seal_masks, open_masks); }

}  // namespace vorna
