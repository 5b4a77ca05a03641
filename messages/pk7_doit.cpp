// PKCS7_dataInit and PKCS7_dataFinal over the digest and cipher filters.
#include "messages/pk7_doit.hpp"

#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "core/asn1_set_sorted.hpp"
#include "core/bio.hpp"
#include "core/mem.hpp"
#include "core/obj_mac.hpp"
#include "core/rand.hpp"
#include "messages/bio_filters.hpp"
#include "messages/pk7_local.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/names.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {

namespace {

using pk7_local::append;
using pk7_local::append_digest_filters;
using pk7_local::digest_of;
using pk7_local::find_digest;
using pk7_local::octet_content;
using pk7_local::p7err;
using pk7_local::reverse;
using pk7_local::reversed_digest;
using pk7_local::signing_method;
using pk7_local::type_nid;

// The content key and IV in a block of the library's allocator, wiped on
// every way out.
struct KeyBuffer {
  // One block holds both: the key takes the first EVP_MAX_KEY_LENGTH bytes and the IV starts right
  // after them. One wipe therefore clears both.
  static constexpr size_t kSize = EVP_MAX_KEY_LENGTH + EVP_MAX_IV_LENGTH;
  // mem has to stay the first member, since key and iv are initialised from it in order of
  // declaration.
  unsigned char* mem = static_cast<unsigned char*>(CRYPTO_malloc(kSize));
  unsigned char* key = mem;
  unsigned char* iv = mem != nullptr ? mem + EVP_MAX_KEY_LENGTH : nullptr;
  // The zeros serve as padding when an encryptedData key is shorter than the cipher's key length.
  KeyBuffer() {
    if (mem != nullptr) std::memset(mem, 0, kSize);
  }
  ~KeyBuffer() {
    if (mem == nullptr) return;
    ::OPENSSL_cleanse(mem, kSize);
    CRYPTO_free(mem);
  }
  // A copy would wipe and free the same block twice.
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;
};

// Step of PKCS7_dataInit: the cipher filter keyed for enc; NULL on failure.
::BIO* cipher_filter(PKCS7* p7, PKCS7_ENC_CONTENT* enc, Stack<PKCS7_RECIP_INFO>* recipients, long* version) {
  constexpr int F = PKCS7_F_PKCS7_DATAINIT;
  const EVP_CIPHER* cipher = enc->cipher;
  ::BIO* b = ::BIO_new(BIO_f_cipher());
  if (b == nullptr) {
    p7err(F, PKCS7_R_BIO_LIB);
    return nullptr;
  }
  EVP_CIPHER_CTX* ctx = nullptr;
  // The context belongs to the filter, so setting it up below is what keys the filter.
  BIO_get_cipher_ctx(b, &ctx);
  KeyBuffer k;
  const int key_len = cipher->key_len;
  const int iv_len = cipher->iv_len;
  // The lengths must fit the two fixed regions of KeyBuffer before anything is written there. Each
  // later step runs only while ok holds, so the first failure decides the reason.
  bool ok = ctx != nullptr && k.mem != nullptr && key_len >= 0 && key_len <= EVP_MAX_KEY_LENGTH && iv_len >= 0 &&
            iv_len <= EVP_MAX_IV_LENGTH;
  int reason = PKCS7_R_INTERNAL_ERROR_102;
  // encryptedData has no recipients to carry a key, so the one stored in the message is used. The
  // other types get a fresh random key, which is encrypted for the recipients further down.
  if (ok && p7_record_type(p7) == NID_encryptedData) {
    // Zero-filled, then cut to the cipher's key length. An empty key would
    // leave an all-zero key and is refused like a missing one.
    const ::ASN1_STRING* key = p7->d.encrypted->key;
    if (key == nullptr || key->data == nullptr || key->length <= 0) {
      ok = false;
      reason = ERR_R_INTERNAL_ERROR;
    } else {
      // The same rule as in pk7_dec.cpp, so both directions get the same key: with a 16-byte
      // cipher, 5 bytes are followed by 11 zeros and 20 bytes are cut to 16.
      std::memcpy(k.key, key->data, static_cast<size_t>(key->length < key_len ? key->length : key_len));
    }
  } else if (ok && key_len > 0 && RAND_bytes(k.key, key_len) <= 0) {
    ok = false;
    reason = PKCS7_R_RAND_LIB;
  }
  if (ok) {
    // The new identifier is fetched before the old one is freed, so a cipher without one leaves
    // the algorithm unchanged.
    ASN1_OBJECT* o = OBJ_nid2obj(EVP_CIPHER_type(cipher));
    if (o == nullptr || enc->algorithm == nullptr) {
      ok = false;
      reason = ERR_R_INTERNAL_ERROR;
    } else {
      ASN1_OBJECT_free(enc->algorithm->algorithm);
      enc->algorithm->algorithm = o;
    }
  }
  if (ok && iv_len > 0 && RAND_bytes(k.iv, iv_len) <= 0) {
    ok = false;
    reason = PKCS7_R_RAND_LIB;
  }
  if (ok) {
    // The first call selects the cipher without a key. The S-box is then in place when the second
    // call sets the key and IV. The last argument, 1, selects encryption.
    EVP_CipherInit(ctx, cipher, nullptr, nullptr, 1);
    if (cipher->app_data != 0) ctx->sbox = CP_GOSTE_nid2sbox(cipher->app_data);
    EVP_CipherInit(ctx, nullptr, k.key, iv_len > 0 ? k.iv : nullptr, 1);
    // The IV is written into the algorithm's parameters because the reader takes it from there.
    // This has to follow the second init, which puts the IV into ctx. A cipher without an IV
    // leaves the parameters alone.
    if (iv_len > 0) {
      if (enc->algorithm->parameter == nullptr) enc->algorithm->parameter = ASN1_TYPE_new();
      if (enc->algorithm->parameter == nullptr || EVP_CIPHER_param_to_asn1(ctx, enc->algorithm->parameter) < 0) {
        ok = false;
        reason = PKCS7_R_EVP_LIB;
      }
    }
  }
  // encryptedData passes no recipients and skips this step. For the others the raw content key
  // goes out encrypted for the recipients, and *version may be changed; the caller writes it back
  // into the message.
  if (ok && recipients != nullptr &&
      PKCS7_encrypt_cek_for_recipients(recipients, k.key, key_len, cipher, version) != 1) {
    ok = false;
    reason = PKCS7_R_EVP_LIB;
  }
  if (!ok) {
    // The reason is queued here, so PKCS7_dataInit adds none of its own when it gets NULL.
    p7err(F, reason);
    ::BIO_free_all(b);
    return nullptr;
  }
  return b;
}

// A missing version counts as a failure, although version_value reads it as 0.
bool set_version(::ASN1_INTEGER* v, long n) { return v != nullptr && ::ASN1_INTEGER_set(v, n) == 1; }

long version_value(const ::ASN1_INTEGER* v) { return v != nullptr ? ::ASN1_INTEGER_get(v) : 0; }

}  // namespace

::BIO* PKCS7_dataInit(PKCS7* p7, ::BIO* bio) {
  constexpr int F = PKCS7_F_PKCS7_DATAINIT;
  // The switch below dereferences the union member of the message's type, so an empty union is
  // refused first.
  if (p7 == nullptr || p7->d.ptr == nullptr) {
    p7err(F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  p7->state = 0;
  const int nid = p7_record_type(p7);
  Stack<X509_ALGOR>* md_algs = nullptr;
  X509_ALGOR* one_md = nullptr;
  PKCS7_ENC_CONTENT* enc = nullptr;
  Stack<PKCS7_RECIP_INFO>* recipients = nullptr;
  ::ASN1_INTEGER* version = nullptr;
  switch (nid) {
    case NID_signedData:
      // No version is taken for signedData, and the write-back near the end skips that type.
      md_algs = p7->d.sign->md_algs;
      break;
    case NID_signedAndEnvelopedData:
      md_algs = p7->d.signed_and_enveloped->md_algs;
      recipients = p7->d.signed_and_enveloped->recipientinfo;
      enc = p7->d.signed_and_enveloped->enc_data;
      version = p7->d.signed_and_enveloped->version;
      break;
    case NID_envelopedData:
      recipients = p7->d.enveloped->recipientinfo;
      enc = p7->d.enveloped->enc_data;
      version = p7->d.enveloped->version;
      break;
    case NID_encryptedData:
      enc = p7->d.encrypted->enc_data;
      version = p7->d.encrypted->version;
      break;
    case NID_digestedData:
      one_md = p7->d.digest->md;
      version = p7->d.digest->version;
      break;
    case NID_compressedData:
      // Nothing is queued for compressed data, so a caller can get NULL with no new error.
      return nullptr;
    default:
      p7err(F, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
      return nullptr;
  }
  // Read now, perhaps changed by cipher_filter through its pointer, and stored only once the
  // filters and the sink exist. If nothing changes it, the old value is written back.
  long ver = version_value(version);
  // The caller has to choose the cipher before this call; only the key and the IV are made here.
  if (enc != nullptr && enc->cipher == nullptr) {
    p7err(F, PKCS7_R_CIPHER_NOT_INITIALIZED);
    return nullptr;
  }

  ::BIO* out = nullptr;
  // Frees the filters appended so far. A reason of 0 means the error is already in the queue.
  auto fail = [&](int reason) -> ::BIO* {
    if (reason != 0) p7err(F, reason);
    ::BIO_free_all(out);
    return nullptr;
  };
  // Digest filters, in the order of the algorithms.
  if (const int r = append_digest_filters(&out, one_md, md_algs); r != 0) return fail(r);
  // The cipher filter comes after the digest filters, so written data is hashed first and
  // encrypted next: the digests cover the plaintext and the sink receives ciphertext.
  if (enc != nullptr) {
    ::BIO* b = cipher_filter(p7, enc, recipients, &ver);
    if (b == nullptr) return fail(0);
    append(&out, b);
  }

  // The sink.
  ::BIO* sink = bio;
  // Without a sink from the caller, a detached message gets one that discards its input, as the
  // digests are all that is needed. Otherwise a memory sink gathers the bytes that PKCS7_dataFinal
  // later puts into the message.
  if (sink == nullptr) {
    if (p7->detached != 0) {
      sink = ::BIO_new(::BIO_s_null());
    } else if ((sink = ::BIO_new(BIO_s_mem())) != nullptr) {
      ::BIO_ctrl(sink, BIO_C_SET_BUF_MEM_EOF_RETURN, 0, nullptr);
      // Only signedData starts with its existing content in the sink. These bytes go straight into
      // the sink, not through the filters, so the digests count them only when the caller reads
      // them back through the chain.
      const PKCS7* inner = nid == NID_signedData ? p7->d.sign->contents : nullptr;
      if (inner != nullptr && inner->d.ptr != nullptr) {
        bool written = true;
        if (octet_content(inner)) {
          const ::ASN1_STRING* os = inner->d.data;
          // Empty content needs no write and counts as written; a short write counts as a failure.
          written = os->length <= 0 || ::BIO_write(sink, os->data, os->length) == os->length;
        } else {
          // Content that isn't octets goes in as its full encoding. The first call measures and
          // the second writes, moving w forward while der keeps the start; the two lengths must
          // agree.
          PKCS7* in = const_cast<PKCS7*>(inner);
          const int len = i2d_PKCS7(in, nullptr);
          std::vector<unsigned char> der;
          written = len > 0;
          if (written) {
            der.resize(static_cast<size_t>(len));
            unsigned char* w = der.data();
            written = i2d_PKCS7(in, &w) == len && ::BIO_write(sink, der.data(), len) == len;
          }
        }
        // The sink is not linked to out yet, so fail would not free it.
        if (!written) {
          ::BIO_free(sink);
          return fail(ERR_R_MALLOC_FAILURE);
        }
      }
    }
    if (sink == nullptr) return fail(PKCS7_R_BIO_LIB);
  }
  if (nid != NID_signedData && !set_version(version, ver)) {
    // Only a sink made here is freed. On failure the caller's bio stays with the caller.
    if (sink != bio) ::BIO_free(sink);
    return fail(ERR_R_MALLOC_FAILURE);
  }
  // Without any filter, as for signedData that lists no digest algorithm, there is no chain, and
  // NULL comes back with no error queued here.
  if (out == nullptr) {
    if (sink != bio) ::BIO_free(sink);
    return nullptr;
  }
  ::BIO_push(out, sink);
  // The sink is now part of the chain, so BIO_free_all on the result also releases a bio the
  // caller passed in.
  return out;
}

namespace {


// Cleans up the context on every return, including the early ones in sign_one.
struct MdCtx {
  EVP_MD_CTX ctx{};
  ~MdCtx() { EVP_MD_CTX_cleanup(&ctx); }
};

// Signs one signer from the digest context of its algorithm; 0, or a reason.
int sign_one(PKCS7* p7, PKCS7_SIGNER_INFO* si, ::BIO* chain, std::vector<unsigned char>& buf) {
  EVP_PKEY* key = si->pkey;
  EVP_MD_CTX* filter_ctx = nullptr;
  // Signing needs the digest filter of this signer's own algorithm. The content must have gone
  // through the chain by now, because its digest state is what gets signed.
  const int r = find_digest(chain, OBJ_obj2nid(si->digest_alg->algorithm), &filter_ctx);
  if (r != 0) return r;
  // The copy is finished and restarted below while the filter keeps its state, so several signers
  // can share one algorithm.
  MdCtx c;
  if (EVP_MD_CTX_copy(&c.ctx, filter_ctx) != 1) return PKCS7_R_EVP_LIB;
  const int size = EVP_PKEY_size(key);
  if (size <= 0) return PKCS7_R_EVP_LIB;
  try {
    // buf is shared by all signers and only grows: sizes 256, 128 and 512 leave it at 256, 256 and
    // 512 bytes.
    if (buf.size() < static_cast<size_t>(size)) buf.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return PKCS7_R_BIO_LIB;
  }
  // Without attributes the signature covers the content digest directly. With them, the content
  // type and the content digest become attributes, and the signature covers the encoded set.
  if (stack_num(si->auth_attr) > 0) {
    if ((p7->flags & PKCS7_FLAG_NO_CONTENT_TYPE) == 0) {
      const ASN1_OBJECT* type = nullptr;
      if (p7_record_type(p7) == NID_signedAndEnvelopedData) {
        type = p7->d.signed_and_enveloped->enc_data->content_type;
      } else if (const PKCS7* inner = p7->d.sign->contents; inner != nullptr) {
        type = inner->alt_type != nullptr ? inner->alt_type : inner->type;
      }
      // The attribute takes over the copy on success, so it is freed here only when adding fails.
      // The type itself stays with the message.
      ASN1_OBJECT* copy = type != nullptr ? OBJ_dup(type) : nullptr;
      if (copy == nullptr) return ERR_R_INTERNAL_ERROR;
      if (PKCS7_add_signed_attribute(si, NID_contentType, V_ASN1_OBJECT, copy) != 1) {
        ASN1_OBJECT_free(copy);
        return ERR_R_INTERNAL_ERROR;
      }
    }
    // Remembered because the same method has to start the context again once the content digest is
    // finished.
    const EVP_MD* md = c.ctx.digest;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_DigestFinal(&c.ctx, digest, &md_len) != 1) return PKCS7_R_EVP_LIB;
    // Reversed before it is stored; verify_one in pk7_dec.cpp reverses its own result for the same
    // key types before comparing.
    if (reversed_digest(key->type)) reverse(digest, md_len);
    ::ASN1_STRING* os = ::ASN1_OCTET_STRING_new();
    if (os == nullptr || ::ASN1_OCTET_STRING_set(os, digest, static_cast<int>(md_len)) != 1 ||
        PKCS7_add_signed_attribute(si, NID_messageDigest, V_ASN1_OCTET_STRING, os) != 1) {
      // Reached only while os is still owned here; once added, it belongs to the signer's
      // attributes.
      vorna::ASN1_STRING_free(os);
      return ERR_R_INTERNAL_ERROR;
    }
    if (EVP_DigestInit(&c.ctx, md) != 1) return PKCS7_R_EVP_LIB;
    // Encoded only after both attributes are in, as a later addition would not be covered by the
    // signature. The set is sorted as DER asks of a SET OF, while the verifier hashes the order it
    // received.
    const int len = i2d_ASN1_SET_sorted(si->auth_attr, nullptr, &vorna::i2d_X509_ATTRIBUTE);
    if (len <= 0) return PKCS7_R_ASN1_LIB;
    std::vector<unsigned char> der(static_cast<size_t>(len));
    unsigned char* w = der.data();
    if (i2d_ASN1_SET_sorted(si->auth_attr, &w, &vorna::i2d_X509_ATTRIBUTE) != len) return PKCS7_R_ASN1_LIB;
    // With the flag set, a key that has a token digest method is also shown the encoded
    // attributes. A result of 0 from it stops the signing.
    if ((p7->flags & PKCS7_FLAG_TOKEN_DIGEST) != 0 && key->token_method != nullptr &&
        key->token_method->digest != nullptr && key->token_method->digest(key, der.data(), len, nullptr, nullptr) == 0)
      return ERR_R_INTERNAL_ERROR;
    if (EVP_DigestUpdate(&c.ctx, der.data(), der.size()) != 1) return PKCS7_R_EVP_LIB;
  }
  // Only the method pointer changes, and the hash so far is kept. verify_one makes the same swap,
  // so both sides finish the digest alike.
  if (const EVP_MD* sm = signing_method(key->type); sm != nullptr) c.ctx.digest = sm;
  // This can be more than the current key needs, because buf may have grown for an earlier signer.
  // EVP_SignFinal sets it to the real length, and only that many bytes are stored.
  unsigned int sig_len = static_cast<unsigned int>(buf.size());
  if (EVP_SignFinal(&c.ctx, buf.data(), &sig_len, key) != 1) return PKCS7_R_EVP_LIB;
  if (::ASN1_STRING_set(si->enc_digest, buf.data(), static_cast<int>(sig_len)) != 1) return PKCS7_R_ASN1_LIB;
  return 0;
}

// The bytes collected by the chain's memory sink into *os (made when NULL).
int collect(::BIO* chain, ::ASN1_STRING** os) {
  ::BIO* mem = ::BIO_find_type(chain, BIO_TYPE_MEM);
  // The bytes can be collected only from a memory sink, so a chain that ends in another kind of
  // bio fails here.
  if (mem == nullptr) return PKCS7_R_UNABLE_TO_FIND_MEM_BIO;
  char* data = nullptr;
  // data points into the sink's own memory and is not a copy. ASN1_STRING_set below makes the
  // copy, so the message does not depend on the chain afterwards.
  const long len = ::BIO_ctrl(mem, BIO_CTRL_INFO, 0, &data);
  // The limit of 1073741823 bytes keeps the cast to int below in range.
  if (len < 0 || len > INT_MAX / 2) return ERR_R_MALLOC_FAILURE;
  if (*os == nullptr && (*os = ::ASN1_OCTET_STRING_new()) == nullptr) return ERR_R_MALLOC_FAILURE;
  // An empty sink may give no data pointer, so a valid one is passed with length 0 and the result
  // is an empty string.
  if (::ASN1_STRING_set(*os, len > 0 ? data : "", static_cast<int>(len)) != 1) return ERR_R_MALLOC_FAILURE;
  return 0;
}

}  // namespace

int PKCS7_dataFinal(PKCS7* p7, ::BIO* bio) {
  constexpr int F = PKCS7_F_PKCS7_DATASIGN;
  if (p7 == nullptr || p7->d.ptr == nullptr || bio == nullptr) {
    p7err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  p7->state = 0;
  const int nid = p7_record_type(p7);
  ::ASN1_STRING** os = nullptr;
  Stack<PKCS7_SIGNER_INFO>* signers = nullptr;
  bool content = true;  // the sink's bytes go into the tree
  PKCS7_ENC_CONTENT* enc = nullptr;
  switch (nid) {
    case NID_signedData: {
      signers = p7->d.sign->signer_info;
      PKCS7* inner = p7->d.sign->contents;
      // Content of another type stays in the tree as it is and nothing is collected for it.
      // Detached octet content is removed, so the message carries only the signatures.
      if (!octet_content(inner)) {
        content = false;
      } else if (p7->detached != 0) {
        ::ASN1_STRING_free(inner->d.data);
        inner->d.data = nullptr;
      } else {
        os = &inner->d.data;
      }
      break;
    }
    case NID_signedAndEnvelopedData:
      signers = p7->d.signed_and_enveloped->signer_info;
      enc = p7->d.signed_and_enveloped->enc_data;
      break;
    case NID_envelopedData:
      enc = p7->d.enveloped->enc_data;
      break;
    case NID_encryptedData:
      enc = p7->d.encrypted->enc_data;
      break;
    case NID_digestedData: {
      PKCS7* inner = p7->d.digest->contents;
      // Content with no type yet is made plain data first, so that there is an octet string to
      // collect into.
      if (inner == nullptr || (type_nid(inner) == NID_undef && PKCS7_set_type(inner, NID_pkcs7_data) != 1) ||
          !octet_content(inner)) {
        p7err(F, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
        return 0;
      }
      os = &inner->d.data;
      break;
    }
    default:
      p7err(F, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
      return 0;
  }
  if (enc != nullptr) {
    ::ASN1_STRING* fresh = ::ASN1_OCTET_STRING_new();
    // The replacement is made before the old ciphertext is freed, so running out of memory leaves
    // the message as it was.
    if (fresh == nullptr) {
      p7err(F, ERR_R_MALLOC_FAILURE);
      return 0;
    }
    ::ASN1_STRING_free(enc->enc_data);
    enc->enc_data = fresh;
    os = &enc->enc_data;
  }

  if (signers != nullptr) {
    std::vector<unsigned char> buf;
    for (int i = 0, n = stack_num(signers); i < n; ++i) {
      PKCS7_SIGNER_INFO* si = stack_value(signers, i);
      // A signer without a private key is passed over and keeps the signature it has, so a message
      // can hold signers from elsewhere next to new ones.
      if (si == nullptr || si->pkey == nullptr) continue;
      const int r = sign_one(p7, si, bio, buf);
      if (r != 0) {
        p7err(F, r);
        // Signers handled before the failing one keep their new signatures and attributes; nothing
        // is undone.
        return 0;
      }
    }
  }

  // os is set whenever this branch is taken: each type sets it above, except signedData without
  // octet content, where content is false.
  if (p7->detached == 0 && content) {
    const int r = collect(bio, os);
    if (r != 0) {
      p7err(F, r);
      return 0;
    }
  } else if (nid == NID_signedData) {
    // signedData with nothing to collect is complete once its signers are done.
    return 1;
  }

  // The stored digest is computed again from the octets in the tree and not taken from the filter,
  // which matches how PKCS7_dataDecode checks it.
  if (nid == NID_digestedData) {
    const EVP_MD* md = digest_of(p7->d.digest->md);
    if (md == nullptr) {
      p7err(F, ERR_R_INTERNAL_ERROR);
      return 0;
    }
    MdCtx c;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    const ::ASN1_STRING* data = *os;
    ::ASN1_STRING* value = ::ASN1_OCTET_STRING_new();
    if (EVP_DigestInit(&c.ctx, md) != 1 ||
        (data != nullptr && data->length > 0 &&
         EVP_DigestUpdate(&c.ctx, data->data, static_cast<size_t>(data->length)) != 1) ||
        EVP_DigestFinal(&c.ctx, digest, &md_len) != 1 || value == nullptr ||
        ::ASN1_OCTET_STRING_set(value, digest, static_cast<int>(md_len)) != 1) {
      ::ASN1_STRING_free(value);
      // value may be NULL here when its allocation was what failed; freeing NULL does nothing.
      p7err(F, ERR_R_MALLOC_FAILURE);
      return 0;
    }
    ::ASN1_STRING_free(p7->d.digest->digest);
    // The old digest is replaced only after the new one is complete, so a failure above leaves it
    // in place.
    p7->d.digest->digest = value;
  }
  return 1;
}

}  // namespace vorna
