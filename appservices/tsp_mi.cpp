// Message imprints: the digest algorithm table, the running digest and the
// comparison.
#include <cstring>
#include <string>
#include <vector>

#include "appservices/tsp_asn1.hpp"
#include "core/asn1_type.hpp"
#include "core/hvxlib.hpp"
#include "core/obj_mac.hpp"
#include "messages/p7_der.hpp"

namespace vorna {

namespace {

constexpr char kCryptoPro94[] = "1.2.643.2.2.9";

struct DigestRow {
  const char* oid;  // NULL: the toolkit's own GOST R 34.11-94 (private arc)
  const EVP_MD* (*md)();
  // When true, init adds an explicit ASN.1 NULL parameter to the algorithm identifier; when false,
  // it adds none.
  bool null_params;
};

const DigestRow kDigests[] = {
    {nullptr, &EVP_rus_hash, true},
    {kCryptoPro94, &EVP_cp_r3411_94, true},
    {"1.2.643.7.1.1.2.2", &EVP_tc26_gost3411_2012_256, true},
    {"1.2.643.7.1.1.2.3", &EVP_tc26_gost3411_2012_512, true},
    {"1.3.14.3.2.26", &EVP_sha1, false},
    {"2.16.840.1.101.3.4.2.4", &EVP_sha224, false},
    {"2.16.840.1.101.3.4.2.1", &EVP_sha256, false},
    {"2.16.840.1.101.3.4.2.2", &EVP_sha384, false},
    {"2.16.840.1.101.3.4.2.3", &EVP_sha512, false},
    {"1.2.840.113549.2.5", &EVP_md5, false},
};

// Matches the dotted text exactly, so a name such as "SHA256" finds nothing. The row without an
// OID takes its text from the object table at run time.
const DigestRow* find_digest(const char* text) {
  char own[256];
  const bool have_own = tsp_oid_text(OBJ_nid2obj(NID_RUS_HASH), own) > 0;
  for (const DigestRow& r : kDigests) {
    // If the toolkit's own OID has no text, its row is skipped, which keeps a null pointer out of
    // strcmp.
    const char* oid = r.oid != nullptr ? r.oid : (have_own ? own : nullptr);
    if (oid != nullptr && std::strcmp(oid, text) == 0) return &r;
  }
  return nullptr;
}

bool algorithm_text(const MESSAGE_IMPRINT* mi, char* text256) {
  return mi->hash_algorithm != nullptr && tsp_oid_text(mi->hash_algorithm->algorithm, text256) > 0;
}

}  // namespace

// Builds the new identifier completely before touching the imprint, so an unknown OID or a failed
// allocation leaves the old algorithm and digest in place.
int MESSAGE_IMPRINT_init(MESSAGE_IMPRINT* mi, const char* oid_text) {
  constexpr int F = TSP_F_MESSAGE_IMPRINT_INIT;
  if (mi == nullptr || oid_text == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  const DigestRow* row = find_digest(oid_text);
  if (row == nullptr) {
    TSP_ERR(F, TSP_R_UNKNOWN_DIGEST_ALGORITHM);
    return 0;
  }
  X509_ALGOR* alg = X509_ALGOR_new();
  // The argument 1 restricts the conversion to dotted numbers, so object names are not accepted.
  ASN1_OBJECT* obj = alg != nullptr ? OBJ_txt2obj(oid_text, 1) : nullptr;
  ASN1_TYPE* null_param = row->null_params && obj != nullptr ? ASN1_TYPE_new() : nullptr;
  if (obj == nullptr || (row->null_params && null_param == nullptr)) {
    ASN1_OBJECT_free(obj);
    X509_ALGOR_free(alg);
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  ASN1_OBJECT_free(alg->algorithm);
  alg->algorithm = obj;
  if (null_param != nullptr) {
    ASN1_TYPE_set(null_param, V_ASN1_NULL, nullptr);
    alg->parameter = null_param;
  }
  X509_ALGOR_free(mi->hash_algorithm);
  mi->hash_algorithm = alg;
  // Releases a digest still in progress before the context is reused; data already fed to it is
  // lost.
  if (mi->md_ctx.digest != nullptr) EVP_MD_CTX_cleanup(&mi->md_ctx);
  if (!EVP_DigestInit(&mi->md_ctx, row->md())) {
    // Restores the marker, so later calls see that no digest is running.
    mi->md_ctx.digest = nullptr;
    TSP_ERR(F, TSP_R_UNKNOWN_DIGEST_ALGORITHM);
    return 0;
  }
  return 1;
}

int MESSAGE_IMPRINT_update(MESSAGE_IMPRINT* mi, const void* data, int len) {
  constexpr int F = TSP_F_MESSAGE_IMPRINT_UPDATE;
  if (mi == nullptr || len < 0 || (data == nullptr && len > 0)) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  if (mi->md_ctx.digest == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  return EVP_DigestUpdate(&mi->md_ctx, data, static_cast<size_t>(len)) ? 1 : 0;
}

// Set runs init again with the same OID, so after success a fresh digest is ready and a further
// update starts a new message.
int MESSAGE_IMPRINT_final(MESSAGE_IMPRINT* mi) {
  constexpr int F = TSP_F_MESSAGE_IMPRINT_FINAL;
  if (mi == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  char text[256];
  if (mi->md_ctx.digest == nullptr || !algorithm_text(mi, text)) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_DigestFinal(&mi->md_ctx, md, &n)) {
    TSP_ERR(F, TSP_R_PASSED_UP);
    return 0;
  }
  // This algorithm's result alone is converted, and it must happen before set copies the bytes. A
  // hash passed directly to set is stored as given.
  if (std::strcmp(text, kCryptoPro94) == 0) HVXLIB_invert(md, static_cast<int>(n));
  const std::string keep(text);
  if (!MESSAGE_IMPRINT_set(mi, keep.c_str(), md, static_cast<int>(n))) {
    TSP_ERR(F, TSP_R_PASSED_UP);
    return 0;
  }
  return 1;
}

int MESSAGE_IMPRINT_set(MESSAGE_IMPRINT* mi, const char* oid_text, const unsigned char* hash, int len) {
  constexpr int F = TSP_F_MESSAGE_IMPRINT_SET;
  if (mi == nullptr || hash == nullptr || len < 0) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  if (oid_text != nullptr && !MESSAGE_IMPRINT_init(mi, oid_text)) return 0;
  if (mi->md_ctx.digest == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  // The length must be exact: SHA-256 takes 32 bytes, and 20 or 33 are refused.
  if (len != mi->md_ctx.digest->md_size) {
    TSP_ERR(F, TSP_R_INVALID_DIGEST_LENGTH);
    return 0;
  }
  ::ASN1_STRING* s = p7der::new_octets();
  if (s == nullptr || ::ASN1_STRING_set(s, hash, len) != 1) {
    ::ASN1_STRING_free(s);
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  // The old hash is released only once its replacement is filled, so a failed allocation keeps it.
  vorna::ASN1_STRING_free(mi->hashed_message);
  mi->hashed_message = s;
  return 1;
}

int MESSAGE_IMPRINT_encode(const MESSAGE_IMPRINT* mi, unsigned char* buf, int* len) {
  constexpr int F = TSP_F_MESSAGE_IMPRINT_ENCODE;
  if (mi == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  // The first pass only measures; the second writes into a buffer of that size.
  const int n = i2d_MESSAGE_IMPRINT(mi, nullptr);
  if (n <= 0) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  std::vector<unsigned char> der(static_cast<size_t>(n));
  // The encoder advances this pointer, so the output below starts from der.data() instead.
  unsigned char* w = der.data();
  i2d_MESSAGE_IMPRINT(mi, &w);
  return tsp_out(F, der.data(), n, buf, len);
}

MESSAGE_IMPRINT* MESSAGE_IMPRINT_decode(const unsigned char* der, int len) {
  constexpr int F = TSP_F_MESSAGE_IMPRINT_DECODE;
  if (der == nullptr || len <= 0) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return nullptr;
  }
  const unsigned char* p = der;
  MESSAGE_IMPRINT* mi = d2i_MESSAGE_IMPRINT(nullptr, &p, len);
  if (mi == nullptr) TSP_ERR(F, TSP_R_NESTED_ASN1_ERROR);
  return mi;
}

int MESSAGE_IMPRINT_cmp(const MESSAGE_IMPRINT* a, const MESSAGE_IMPRINT* b) {
  constexpr int F = TSP_F_MESSAGE_IMPRINT_CMP;
  if (a == nullptr || b == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return -1;
  }
  if (a->hash_algorithm == nullptr || b->hash_algorithm == nullptr || a->hashed_message == nullptr ||
      b->hashed_message == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return -1;
  }
  // Only the algorithm OIDs are compared; the parameters play no part.
  if (OBJ_cmp(a->hash_algorithm->algorithm, b->hash_algorithm->algorithm) != 0) return -1;
  const ::ASN1_STRING* x = a->hashed_message;
  const ::ASN1_STRING* y = b->hashed_message;
  if (x->length != y->length || x->type != y->type) return -1;
  // The length test avoids memcmp on an empty string, whose data pointer may be null.
  if (x->length > 0 && std::memcmp(x->data, y->data, static_cast<size_t>(x->length)) != 0) return -1;
  return 0;
}

int MESSAGE_IMPRINT_get_hash_algorithm(const MESSAGE_IMPRINT* mi, char* buf, int* len) {
  constexpr int F = TSP_F_MESSAGE_IMPRINT_GET_HASH_ALGORITHM;
  if (mi == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  // An algorithm not yet set is passed on as empty output, without raising an error here.
  if (mi->hash_algorithm == nullptr) return tsp_out(F, nullptr, 0, buf, len);
  char text[256];
  const int n = tsp_oid_text(mi->hash_algorithm->algorithm, text);
  if (n < 0) {
    TSP_ERR(F, TSP_R_OBJ_LIB);
    return 0;
  }
  // The extra byte is the terminating zero: a text of 22 characters is passed on as 23 bytes.
  return tsp_out(F, text, n + 1, buf, len);
}

int MESSAGE_IMPRINT_get_hashed_message(const MESSAGE_IMPRINT* mi, unsigned char* buf, int* len) {
  constexpr int F = TSP_F_MESSAGE_IMPRINT_GET_HASHED_MESSAGE;
  if (mi == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  if (mi->hashed_message == nullptr) return tsp_out(F, nullptr, 0, buf, len);
  return tsp_out(F, mi->hashed_message->data, mi->hashed_message->length, buf, len);
}

}  // namespace vorna
