// PKCS7_dataDecode, PKCS7_signatureVerify and PKCS7_dataVerify over the
// digest and cipher filters.
#include "messages/pk7_dec.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include "certmodel/x509_cmp.hpp"
#include "certservices/x509_vfy.hpp"
#include "core/asn1_frame.hpp"
#include "core/bio.hpp"
#include "core/lock.hpp"
#include "core/mem.hpp"
#include "core/obj_mac.hpp"
#include "messages/bio_filters.hpp"
#include "messages/pk7_cek.hpp"
#include "messages/pk7_local.hpp"
#include "publickey/names.hpp"

namespace vorna {

// The content key of an inline key agreement recipient, from the key
// agreement module: its length, or 0 / a negative value with the error
// queued.
int PKCS7_inline_cek_decrypt(unsigned char* out, int out_len, PKCS7_RECIP_INFO* ri, EVP_PKEY* pkey);

namespace {

using pk7_local::append;
using pk7_local::append_digest_filters;
using pk7_local::digest_of;
using pk7_local::find_digest;
using pk7_local::octet_content;
using pk7_local::p7err;
using pk7_local::QueueRewind;
using pk7_local::reverse;
using pk7_local::reversed_digest;
using pk7_local::signing_method;
using pk7_local::type_nid;

// NULL unless the inner content is octets. PKCS7_dataDecode then takes the message as having no
// stored bytes: a memory sink starts empty and a digestedData digest is computed over nothing.
const ::ASN1_STRING* content_octets(const PKCS7* inner) { return octet_content(inner) ? inner->d.data : nullptr; }

// The issuer-and-serial and encrypted key a recipient is known by: 1, 0 for
// a key agreement recipient without entries, or a reason.
int recipient_ids(const PKCS7_RECIP_INFO* ri, const PKCS7_ISSUER_AND_SERIAL** ias, const ::ASN1_STRING** ek) {
  // A missing recipient or version reads as -1, so it ends in the bad-version return and is not
  // taken for version 0.
  const long v = ri != nullptr && ri->version != nullptr ? ::ASN1_INTEGER_get(ri->version) : -1;
  if (v == 0) {
    *ias = ri->issuer_and_serial;
    *ek = ri->enc_key;
    return 1;
  }
  if (v == 3) {
    // Only the first entry is used, for the issuer and serial as well as for the encrypted key.
    // Without one, *ias and *ek keep what the caller had in them.
    const PKCS7_RECIP_ENC_KEY* k = stack_num(ri->rek) > 0 ? stack_value(ri->rek, 0) : nullptr;
    if (k == nullptr) return 0;
    *ias = k->issuer_and_serial;
    *ek = k->enc_key;
    return 1;
  }
  // Negated to stay apart from the results 1 and 0. The reason is 122, so -122 goes back and
  // choose_recipient turns it into 122 again.
  return -PKCS7_R_BAD_RECIPIENT_VERSION;
}

// True only when serial and issuer are both equal. An entry without a serial matches no
// certificate.
bool names_cert(const PKCS7_ISSUER_AND_SERIAL* ias, const X509* x) {
  if (ias == nullptr || ias->serial == nullptr || x == nullptr) return false;
  const ::ASN1_INTEGER* s = X509_get_serialNumber(x);
  return s != nullptr && ::ASN1_STRING_cmp(s, ias->serial) == 0 &&
         X509_NAME_cmp(X509_get_issuer_name(x), ias->issuer) == 0;
}

// The lock covers just the search through keys. Callers take NULL as "no key for this
// certificate".
EVP_PKEY* key_for(Stack<EVP_PKEY>* keys, X509* cert) {
  LockGuard lock(CRYPTO_LOCK_EVP_PKEY, __FILE__, __LINE__);
  return X509_find_private_key_by_certificate(keys, cert);
}

// ri and ek are set together and point into the message, so they must not outlive it. pkey can be
// set while ri is still NULL, which is why cipher_filter tests the two separately.
struct Choice {
  PKCS7_RECIP_INFO* ri = nullptr;
  const ::ASN1_STRING* ek = nullptr;
  EVP_PKEY* pkey = nullptr;
};

// Step of PKCS7_dataDecode: the recipient and key; 1, 0 to end without an
// error of its own, or a reason.
int choose_recipient(Stack<PKCS7_RECIP_INFO>* rsk, EVP_PKEY* pkey, X509* cert, Stack<EVP_PKEY>* keys,
                     Stack<X509>* certs, Choice* c) {
  // The caller's key is the starting value. The cert branch looks in keys only when it is NULL,
  // and the certs branch replaces it only then too.
  c->pkey = pkey;
  const int n = stack_num(rsk);
  const PKCS7_ISSUER_AND_SERIAL* ias = nullptr;
  const ::ASN1_STRING* ek = nullptr;
  // cert takes precedence over certs: once it is given, certs is not looked at, even if cert names
  // no recipient.
  if (cert != nullptr) {
    for (int i = 0; i < n; ++i) {
      PKCS7_RECIP_INFO* ri = stack_value(rsk, i);
      const int r = recipient_ids(ri, &ias, &ek);
      // An unreadable recipient ends the search at once, even if a later one would match. A
      // negative result becomes its positive reason; 0 stays 0, the ending without a reason.
      if (r <= 0) return r < 0 ? -r : 0;
      if (names_cert(ias, cert)) {
        c->ri = ri;
        c->ek = ek;
        break;
      }
    }
    // The key is looked up whether or not a recipient was found, and the result is 1 either way.
    // cipher_filter reports whichever of the two is missing, the key first.
    if (c->pkey == nullptr) c->pkey = key_for(keys, cert);
    return 1;
  }
  if (certs != nullptr) {
    // Setting c->ri at the end of the body stops the loop, so the first recipient with both a
    // certificate and a fitting key wins.
    for (int i = 0; i < n && c->ri == nullptr; ++i) {
      PKCS7_RECIP_INFO* ri = stack_value(rsk, i);
      const int r = recipient_ids(ri, &ias, &ek);
      if (r <= 0) return r < 0 ? -r : 0;
      if (ias == nullptr) continue;
      X509* x = nullptr;
      {
        // The inner block drops this lock before key_for takes the key lock, so the two are not
        // held together here.
        LockGuard lock(CRYPTO_LOCK_X509, __FILE__, __LINE__);
        x = X509_find_by_issuer_and_serial(certs, ias->issuer, ias->serial);
      }
      if (x == nullptr) continue;
      if (pkey != nullptr) {
        // A key that doesn't fit is a normal outcome while searching, so the error queue is
        // rewound after each trial and mismatches with earlier recipients don't pile up in it.
        QueueRewind q;
        const bool match = X509_check_private_key(x, pkey) == 1;
        q.rewind();
        if (!match) continue;
      } else {
        EVP_PKEY* k = key_for(keys, x);
        // No key for this certificate: the next recipient may still have one, so this is not an
        // error yet.
        if (k == nullptr) continue;
        c->pkey = k;
      }
      c->ri = ri;
      c->ek = ek;
    }
    return 1;
  }
  // Neither cert nor certs was given, so nothing is matched and the first recipient is taken.
  // cipher_filter has already refused an empty list. The key is the caller's and may be NULL,
  // which cipher_filter reports.
  PKCS7_RECIP_INFO* first = stack_value(rsk, 0);
  const int r = recipient_ids(first, &ias, &ek);
  if (r <= 0) return r < 0 ? -r : 0;
  c->ri = first;
  c->ek = ek;
  return 1;
}

// A wiped block of the library's allocator.
struct SecretBuffer {
  unsigned char* p = nullptr;
  size_t n = 0;
  // n is 0 when the allocation fails, so users must test p before writing. The zero fill matters
  // for encryptedData, where a key shorter than the cipher's leaves the rest of the block
  // untouched.
  explicit SecretBuffer(size_t size) : p(static_cast<unsigned char*>(CRYPTO_malloc(size))), n(p != nullptr ? size : 0) {
    if (p != nullptr) std::memset(p, 0, n);
  }
  ~SecretBuffer() {
    if (p == nullptr) return;
    ::OPENSSL_cleanse(p, n);
    CRYPTO_free(p);
  }
  // A copy would wipe and free the same block twice.
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
};

// Step of PKCS7_dataDecode: the cipher filter keyed for decryption; 0, or a
// reason (-1: end without an error of its own).
int cipher_filter(PKCS7* p7, const EVP_CIPHER* cipher, const X509_ALGOR* alg, Stack<PKCS7_RECIP_INFO>* rsk,
                  EVP_PKEY* pkey, X509* cert, Stack<EVP_PKEY>* keys, Stack<X509>* certs, ::BIO** out) {
  ::BIO* b = ::BIO_new(BIO_f_cipher());
  if (b == nullptr) return PKCS7_R_BIO_LIB;
  EVP_CIPHER_CTX* ctx = nullptr;
  // ctx belongs to the filter. Keying it here keys the filter, and freeing b frees it as well.
  BIO_get_cipher_ctx(b, &ctx);
  const int key_len = cipher->key_len;
  // b is not part of *out until the final append, so every failure frees it here and leaves the
  // digest filters in *out to the caller.
  auto fail = [&](int reason) {
    ::BIO_free_all(b);
    return reason;
  };
  // key_len is checked before it is used as an allocation size and a copy length; a negative value
  // would turn into a huge size_t.
  if (ctx == nullptr || key_len < 0 || key_len > EVP_MAX_KEY_LENGTH) return fail(PKCS7_R_INTERNAL_ERROR_102);

  std::unique_ptr<SecretBuffer> cek;
  int cek_len = 0;
  if (p7_record_type(p7) == NID_encryptedData) {
    // Zero-filled, then cut to the cipher's key length. An empty key would
    // leave an all-zero key and is refused like a missing one.
    const ::ASN1_STRING* key = p7->d.encrypted->key;
    if (key == nullptr || key->data == nullptr || key->length <= 0) return fail(ERR_R_INTERNAL_ERROR);
    // The extra byte keeps the request above zero for a cipher whose key length is 0, so a NULL
    // result can be read as lack of memory.
    cek = std::make_unique<SecretBuffer>(static_cast<size_t>(key_len) + 1);
    if (cek->p == nullptr) return fail(ERR_R_MALLOC_FAILURE);
    // With a 16-byte cipher, a 5-byte key gives those 5 bytes and 11 zeros, and a 20-byte key
    // gives its first 16. cek_len is key_len in both cases, so the length test further down
    // passes.
    std::memcpy(cek->p, key->data, static_cast<size_t>(key->length < key_len ? key->length : key_len));
    cek_len = key_len;
  } else {
    if (stack_num(rsk) == 0) return fail(PKCS7_R_RECIPIENT_LIST_EMPTY);
    Choice c;
    const int r = choose_recipient(rsk, pkey, cert, keys, certs, &c);
    // choose_recipient uses 1 for success and 0 for a quiet end, but here 0 means success. The
    // quiet end therefore becomes -1, which PKCS7_dataDecode does not queue.
    if (r != 1) return fail(r == 0 ? -1 : r);
    if (c.pkey == nullptr) return fail(PKCS7_R_PRIVATE_KEY_NOT_FOUND);
    if (c.ri == nullptr) return fail(PKCS7_R_NO_RECIPIENT_MATCHES_CERTIFICATE);
    const int size = EVP_PKEY_size(c.pkey);
    if (size <= 0) return fail(PKCS7_R_EVP_LIB);
    // The block is 10 bytes larger than the key's size, and the decrypting function is told the
    // full amount: a 2048-bit RSA key has size 256, so room is 266.
    const int room = size + 10;
    cek = std::make_unique<SecretBuffer>(static_cast<size_t>(room));
    if (cek->p == nullptr) return fail(ERR_R_MALLOC_FAILURE);
    // An explicit recipient goes to the key agreement code, which gets no encrypted key argument.
    // Other kinds pass the one that choose_recipient picked; if it is NULL, the length is 0 and
    // the next test refuses it.
    if (c.ri->kind == PKCS7_RECIP_KIND_EXPLICIT) {
      cek_len = PKCS7_inline_cek_decrypt(cek->p, room, c.ri, c.pkey);
    } else {
      const ::ASN1_STRING* ek = c.ek;
      cek_len = ek != nullptr ? PKCS7_cek_decrypt(cek->p, room, ek->data, ek->length, c.ri, c.pkey) : 0;
    }
    if (cek_len < 1) return fail(PKCS7_R_EVP_LIB);
    if (cek_len > room) cek_len = room;
  }

  // The cipher is set first without key or IV, because reading the IV from the parameters needs a
  // context that knows its cipher. A cipher with iv_len 8 and no parameters is refused, one with
  // iv_len 0 passes. The last argument, 0, selects decryption.
  EVP_CipherInit(ctx, cipher, nullptr, nullptr, 0);
  // A cipher with an IV cannot do without the parameters that carry it.
  if (alg->parameter == nullptr ? cipher->iv_len > 0 : EVP_CIPHER_asn1_to_param(ctx, alg->parameter) < 0)
    return fail(PKCS7_R_UNSUPPORTED_CIPHER_TYPE_111);
  // The recovered key must fit exactly and is neither padded nor cut: 24 bytes for a 32-byte
  // cipher are refused.
  if (cek_len != key_len) return fail(PKCS7_R_DECRYPTED_KEY_IS_WRONG_LENGTH);
  // NULL for cipher and IV keeps those set above; this call adds just the key. The context then
  // holds what it needs, and cek is wiped on return.
  EVP_CipherInit(ctx, nullptr, cek->p, nullptr, 0);
  // From here the filter belongs to the chain in *out and is freed with it.
  append(out, b);
  return 0;
}

}  // namespace

::BIO* PKCS7_dataDecode(PKCS7* p7, EVP_PKEY* pkey, X509* cert, Stack<EVP_PKEY>* keys, Stack<X509>* certs,
                        ::BIO* in) {
  constexpr int F = PKCS7_F_PKCS7_DATADECODE;
  // The switch below dereferences the union member of the message's type, so an empty union has to
  // be refused first.
  if (p7 == nullptr || p7->d.ptr == nullptr) {
    p7err(F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  p7->state = 0;
  const int nid = p7_record_type(p7);
  Stack<X509_ALGOR>* md_algs = nullptr;
  X509_ALGOR* one_md = nullptr;
  Stack<PKCS7_RECIP_INFO>* rsk = nullptr;
  PKCS7_ENC_CONTENT* enc = nullptr;
  const ::ASN1_STRING* data = nullptr;
  switch (nid) {
    case NID_signedData:
      md_algs = p7->d.sign->md_algs;
      data = content_octets(p7->d.sign->contents);
      break;
    case NID_signedAndEnvelopedData:
      rsk = p7->d.signed_and_enveloped->recipientinfo;
      md_algs = p7->d.signed_and_enveloped->md_algs;
      enc = p7->d.signed_and_enveloped->enc_data;
      break;
    case NID_envelopedData:
      rsk = p7->d.enveloped->recipientinfo;
      enc = p7->d.enveloped->enc_data;
      break;
    case NID_encryptedData:
      enc = p7->d.encrypted->enc_data;
      break;
    case NID_digestedData:
      one_md = p7->d.digest->md;
      data = content_octets(p7->d.digest->contents);
      break;
    case NID_compressedData:
      // Nothing is queued for compressed data, so a caller can get NULL with no new error.
      return nullptr;
    default:
      p7err(F, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
      return nullptr;
  }
  const EVP_CIPHER* cipher = nullptr;
  if (enc != nullptr) {
    // For an encrypting type the stored content is the ciphertext; the cipher filter above the
    // sink decrypts it as it is read.
    data = enc->enc_data;
    // The cipher is found by the short name of its identifier. An unknown one is refused before
    // any filter exists, so there is nothing to free yet.
    const char* sn = enc->algorithm != nullptr ? OBJ_nid2sn(OBJ_obj2nid(enc->algorithm->algorithm)) : nullptr;
    cipher = sn != nullptr ? EVP_get_cipherbyname(sn) : nullptr;
    if (cipher == nullptr) {
      p7err(F, PKCS7_R_UNSUPPORTED_CIPHER_TYPE_111);
      return nullptr;
    }
  }

  ::BIO* out = nullptr;
  // Frees all the filters appended so far. Only a positive reason is queued; the -1 from
  // cipher_filter passes in silence.
  auto fail = [&](int reason) -> ::BIO* {
    if (reason > 0) p7err(F, reason);
    ::BIO_free_all(out);
    return nullptr;
  };
  if (const int r = append_digest_filters(&out, one_md, md_algs); r != 0) return fail(r);
  // The cipher filter goes below the digest filters. A read pulls ciphertext from the sink,
  // decrypts it and then passes it up through the digests, so they hash the plaintext, as they did
  // when the message was written.
  if (cipher != nullptr) {
    const int r = cipher_filter(p7, cipher, enc->algorithm, rsk, pkey, cert, keys, certs, &out);
    if (r != 0) return fail(r);
  }

  // This digest is checked here over the stored octets, before the caller reads anything, and not
  // through the filter in the chain.
  if (nid == NID_digestedData) {
    const EVP_MD* md = digest_of(one_md);
    const ::ASN1_STRING* stored = p7->d.digest->digest;
    EVP_MD_CTX c{};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // Each step runs only if the one before it succeeded, and the context is cleaned up either
    // way. Empty content skips the update and yields the digest of zero bytes.
    const bool done = md != nullptr && EVP_DigestInit(&c, md) == 1 &&
                      (data == nullptr || data->length <= 0 ||
                       EVP_DigestUpdate(&c, data->data, static_cast<size_t>(data->length)) == 1) &&
                      EVP_DigestFinal(&c, digest, &md_len) == 1;
    EVP_MD_CTX_cleanup(&c);
    if (!done) return fail(PKCS7_R_UNKNOWN_DIGEST_TYPE);
    // The length is compared first so that the comparison can't run past a stored digest shorter
    // than md_len.
    if (stored == nullptr || stored->length != static_cast<int>(md_len) ||
        ::CRYPTO_memcmp(stored->data, digest, md_len) != 0)
      return fail(PKCS7_R_INVALID_DATA_DIGEST);
  }

  ::BIO* sink = in;
  // A sink given by the caller is used as it is. A detached message without one gets no sink, and
  // the chain is then only its filters.
  if (p7->detached == 0 && in == nullptr) {
    // The control call below makes an empty memory sink return 0, a plain end of data, where it
    // would otherwise return -1 and ask for a retry. Read loops on the chain rely on this.
    sink = ::BIO_new(BIO_s_mem());
    if (sink == nullptr) return fail(PKCS7_R_BIO_LIB);
    ::BIO_ctrl(sink, BIO_C_SET_BUF_MEM_EOF_RETURN, 0, nullptr);
    // A short write counts as a failure. The sink is not linked to out yet, so fail would not
    // reach it and it is freed on its own.
    if (data != nullptr && data->length > 0 && ::BIO_write(sink, data->data, data->length) != data->length) {
      ::BIO_free(sink);
      return fail(ERR_R_MALLOC_FAILURE);
    }
  }
  // Without any filter, as for signedData that lists no digest algorithm, there is no chain to
  // return. A sink made here is freed; the caller's stays with the caller.
  if (out == nullptr) return sink != in ? (::BIO_free(sink), nullptr) : nullptr;
  // After the push the sink is part of the chain, so BIO_free_all on the result also releases a
  // sink the caller passed in.
  if (sink != nullptr) ::BIO_push(out, sink);
  return out;
}

namespace {


// The type the signer's contentType attribute names when signing put it.
const ASN1_OBJECT* signed_content_type(const PKCS7* p7) {
  // This must pick the same type as sign_one in pk7_doit.cpp, which writes the attribute;
  // otherwise messages signed there would fail with a content type mismatch.
  if (p7_record_type(p7) == NID_signedAndEnvelopedData) {
    const PKCS7_ENC_CONTENT* enc = p7->d.signed_and_enveloped->enc_data;
    return enc != nullptr ? enc->content_type : nullptr;
  }
  const PKCS7* inner = p7->d.sign->contents;
  if (inner == nullptr) return nullptr;
  return inner->alt_type != nullptr ? inner->alt_type : inner->type;
}

int verify_one(::BIO* chain, PKCS7* p7, PKCS7_SIGNER_INFO* si, EVP_PKEY* key) {
  EVP_MD_CTX* filter_ctx = nullptr;
  // From here to the end the result is 0 or a reason. PKCS7_signatureVerify queues it, so nothing
  // in this function does so itself.
  if (chain == nullptr || si->digest_alg == nullptr) return PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST;
  const int r = find_digest(chain, OBJ_obj2nid(si->digest_alg->algorithm), &filter_ctx);
  if (r != 0) return r;
  // Work is done on a copy because finishing a digest uses up its state. The filter's own context
  // stays as it was, for other signers with the same algorithm and for a repeated call.
  struct Ctx {
    EVP_MD_CTX c{};
    ~Ctx() { EVP_MD_CTX_cleanup(&c); }
  } c;
  if (EVP_MD_CTX_copy(&c.c, filter_ctx) != 1) return PKCS7_R_EVP_LIB;
  if (key == nullptr) return PKCS7_R_INTERNAL_ERROR_102;
  // Without signed attributes the signature covers the content digest already in c. With them it
  // covers the attributes, so the content is tied in by comparing its digest with the
  // messageDigest attribute.
  if (stack_num(si->auth_attr) > 0) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_DigestFinal(&c.c, digest, &md_len) != 1) return PKCS7_R_EVP_LIB;
    // sign_one reverses the digest for the same key types before storing it, so it has to be
    // reversed here to compare equal.
    if (reversed_digest(key->type)) reverse(digest, md_len);
    const ::ASN1_STRING* md_attr = PKCS7_digest_from_attributes(si->auth_attr);
    if (md_attr == nullptr) return PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST;
    if (md_attr->length != static_cast<int>(md_len) || std::memcmp(md_attr->data, digest, md_len) != 0)
      return PKCS7_R_DIGEST_FAILURE;
    // Compared only if present, since sign_one leaves this attribute out under
    // PKCS7_FLAG_NO_CONTENT_TYPE. If it is there but the message has no type to compare, it is
    // refused.
    if (const ASN1_OBJECT* ct = PKCS7_content_type_from_attributes(si->auth_attr); ct != nullptr) {
      const ASN1_OBJECT* want = signed_content_type(p7);
      if (want == nullptr || OBJ_cmp(ct, want) != 0) return PKCS7_R_CONTENT_TYPE_MISMATCH;
    }
    const EVP_MD* md = digest_of(si->digest_alg);
    if (md == nullptr) return PKCS7_R_UNKNOWN_DIGEST_TYPE;
    // The context was finished above and has to be started again before it can hash the
    // attributes.
    if (EVP_DigestInit(&c.c, md) != 1) return PKCS7_R_EVP_LIB;
    // In the order received: a signer that sent its attributes unsorted
    // signed them so.
    const int len = i2d_ASN1_SET(si->auth_attr, nullptr, &vorna::i2d_X509_ATTRIBUTE);
    if (len <= 0) return PKCS7_R_ASN1_LIB;
    std::vector<unsigned char> der(static_cast<size_t>(len));
    // The encoder moves w forward as it writes, so der keeps the start. The second pass must
    // produce exactly the length the first one measured.
    unsigned char* w = der.data();
    if (i2d_ASN1_SET(si->auth_attr, &w, &vorna::i2d_X509_ATTRIBUTE) != len) return PKCS7_R_ASN1_LIB;
    if (EVP_DigestUpdate(&c.c, der.data(), der.size()) != 1) return PKCS7_R_EVP_LIB;
  }
  // Only the method pointer changes and the running hash is kept, so the new method must be able
  // to finish what the old one began. sign_one makes the same swap.
  if (const EVP_MD* sm = signing_method(key->type); sm != nullptr) c.c.digest = sm;
  const ::ASN1_STRING* sig = si->enc_digest;
  // A negative length is passed as 0 and not cast to a huge unsigned value. Below 1 covers both a
  // wrong signature (0) and an error (-1).
  if (sig == nullptr ||
      EVP_VerifyFinal(&c.c, sig->data, static_cast<unsigned int>(sig->length > 0 ? sig->length : 0), key) < 1)
    return PKCS7_R_SIGNATURE_FAILURE;
  return 0;
}

// Both public verify functions test this first, because the code after it takes any type other
// than one of the two for the other.
bool signed_type(const PKCS7* p7) {
  const int nid = p7_record_type(p7);
  return p7 != nullptr && p7->d.ptr != nullptr && (nid == NID_signedData || nid == NID_signedAndEnvelopedData);
}

}  // namespace

int PKCS7_signatureVerify(::BIO* chain, PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* signer) {
  constexpr int F = PKCS7_F_PKCS7_SIGNATUREVERIFY;
  if (!signed_type(p7)) {
    p7err(F, PKCS7_R_WRONG_PKCS7_TYPE);
    return 0;
  }
  if (si == nullptr) {
    p7err(F, PKCS7_R_INTERNAL_ERROR_102);
    return 0;
  }
  // X509_get_pubkey hands over a reference that is released right after use, before the result is
  // looked at. Without a signer the key is NULL, and verify_one turns that into a reason.
  EVP_PKEY* key = signer != nullptr ? X509_get_pubkey(signer) : nullptr;
  const int r = verify_one(chain, p7, si, key);
  EVP_PKEY_free(key);
  if (r != 0) {
    p7err(F, r);
    return 0;
  }
  return 1;
}

int PKCS7_dataVerify(X509_STORE* store, X509_STORE_CTX* ctx, ::BIO* chain, PKCS7* p7, PKCS7_SIGNER_INFO* si) {
  constexpr int F = PKCS7_F_PKCS7_DATAVERIFY;
  if (!signed_type(p7)) {
    p7err(F, PKCS7_R_WRONG_PKCS7_TYPE);
    return 0;
  }
  Stack<X509>* certs = p7_record_type(p7) == NID_signedData ? p7->d.sign->cert : p7->d.signed_and_enveloped->cert;
  const PKCS7_ISSUER_AND_SERIAL* ias = si != nullptr ? si->issuer_and_serial : nullptr;
  // The signer is looked up only among the certificates in the message, so one that the caller or
  // the store holds is not found. A NULL si ends in the same error.
  X509* x = ias != nullptr ? X509_find_by_issuer_and_serial(certs, ias->issuer, ias->serial) : nullptr;
  if (x == nullptr) {
    p7err(F, PKCS7_R_UNABLE_TO_FIND_CERTIFICATE);
    return 0;
  }
  if (ctx == nullptr || X509_STORE_CTX_init(ctx, store, x, certs) != 1) {
    p7err(F, PKCS7_R_X509_LIB);
    return 0;
  }
  const int ok = X509_verify_cert(ctx);
  // The caller's ctx is cleaned up before the result is examined, so this happens on both
  // outcomes.
  X509_STORE_CTX_cleanup(ctx);
  if (ok <= 0) {
    p7err(F, PKCS7_R_X509_LIB);
    return 0;
  }
  // The signature is checked with the very certificate whose chain was just verified. The content
  // must have been read through chain before this call, since the digest is taken from its
  // filters.
  return PKCS7_signatureVerify(chain, p7, si, x);
}

}  // namespace vorna
