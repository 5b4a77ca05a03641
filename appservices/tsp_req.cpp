// Time-stamp requests: setters, nonce generation, getters and the buffer
// codecs.
#include <climits>
#include <vector>

#include "appservices/tsp_asn1.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "keystore/pse_rand.hpp"
#include "publickey/names.hpp"

namespace vorna {

int TIME_STAMP_REQ_set_message_imprint(TIME_STAMP_REQ* req, const unsigned char* der, int len) {
  // Without a request there is no field to point at, so the shared setter gets NULL, along with
  // this function's code for its errors.
  return tsp_set_imprint(req != nullptr ? &req->message_imprint : nullptr, TSP_F_TIME_STAMP_REQ_SET_MESSAGE_IMPRINT, der,
                         len);
}

int TIME_STAMP_REQ_set_policy(TIME_STAMP_REQ* req, const char* text, int len) {
  return tsp_set_policy(req != nullptr ? &req->policy : nullptr, TSP_F_TIME_STAMP_REQ_SET_POLICY, text, len,
                        TSP_R_PASSED_UP);
}

int TIME_STAMP_REQ_set_nonce(TIME_STAMP_REQ* req, const unsigned char* bytes, int len) {
  return tsp_set_unsigned(req != nullptr ? &req->nonce : nullptr, TSP_F_TIME_STAMP_REQ_SET_NONCE, bytes, len);
}

// Without the PSE generator the nonce bytes come from the operating system:
// a time-seeded sequence would let anyone predict (and pre-order) responses,
// and two processes started in one second would share their nonces.
int TIME_STAMP_REQ_use_nonce(TIME_STAMP_REQ* req, int bits) {
  constexpr int F = TSP_F_TIME_STAMP_REQ_USE_NONCE;
  if (req == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  // Sizes outside 64 to 256 are moved to the nearer limit without an error; 256 bits are exactly
  // the 32 bytes of b.
  if (bits < 64) bits = 64;
  if (bits > 256) bits = 256;
  unsigned char b[32];
  int n;
  if (PSE_rand_inited()) {
    // A number of exactly `bits` bits, top and bottom bits not forced.
    n = (bits + 7) / 8;
    if (RAND_bytes(b, n) != n) {
      TSP_ERR(F, TSP_R_RAND_LIB);
      return 0;
    }
    // Clears the surplus bits of the first, most significant byte: for 100 bits n is 13 and the
    // mask 0xFF >> 4 keeps four bits, so 4 + 12 * 8 = 100 remain.
    if (bits % 8 != 0) b[0] &= static_cast<unsigned char>(0xFF >> (8 - bits % 8));
  } else {
    // Here the size is rounded down to whole bytes, so 100 bits give 12 bytes, or 96 bits. The
    // lower limit above keeps it at 8 bytes or more.
    n = bits / 8;
    if (!os_random_bytes(b, static_cast<size_t>(n))) {
      TSP_ERR(F, TSP_R_RAND_LIB);
      return 0;
    }
  }
  const int ok = TIME_STAMP_REQ_set_nonce(req, b, n);
  secure_zero(b, sizeof b);
  return ok;
}

int TIME_STAMP_REQ_set_cert_req(TIME_STAMP_REQ* req, int flag) {
  if (req == nullptr) {
    TSP_ERR(TSP_F_TIME_STAMP_REQ_SET_CERT_REQ, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  // DER writes TRUE as the single byte FF, so a flag other than 0 is stored as 255; the getter
  // turns it back into 1.
  req->cert_req = flag != 0 ? 255 : 0;
  return 1;
}

int TIME_STAMP_REQ_encode(const TIME_STAMP_REQ* req, unsigned char* buf, int* len) {
  constexpr int F = TSP_F_TIME_STAMP_REQ_ENCODE;
  if (req == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  if (req->message_imprint == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  const int n = i2d_TIME_STAMP_REQ(req, nullptr);
  if (n <= 0) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  std::vector<unsigned char> der(static_cast<size_t>(n));
  unsigned char* w = der.data();
  // This call moves w past the bytes it writes, so the start is taken from der.data() again
  // afterwards.
  i2d_TIME_STAMP_REQ(req, &w);
  return tsp_out(F, der.data(), n, buf, len);
}

TIME_STAMP_REQ* TIME_STAMP_REQ_decode(const unsigned char* der, int len) {
  constexpr int F = TSP_F_TIME_STAMP_REQ_DECODE;
  if (der == nullptr || len <= 0) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return nullptr;
  }
  const unsigned char* p = der;
  TIME_STAMP_REQ* req = d2i_TIME_STAMP_REQ(nullptr, &p, len);
  if (req == nullptr) {
    ERR_set_last_error_soft(LAST_ERROR_BAD_ENCODING);
    TSP_ERR(F, TSP_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  const MESSAGE_IMPRINT* mi = req->message_imprint;
  // Beyond the syntax, the digest has to be one the library can look up: the object is mapped to a
  // nid, and through its short name to the EVP_MD whose size is tested next. An object without a
  // nid gives the same error as a digest that is not registered.
  const int nid = OBJ_obj2nid(mi->hash_algorithm->algorithm);
  const EVP_MD* md = nid != 0 ? EVP_get_digestbyname(OBJ_nid2sn(nid)) : nullptr;
  if (md == nullptr) {
    ERR_set_last_error_soft(LAST_ERROR_UNKNOWN_ALGORITHM);
    TSP_ERR(F, TSP_R_UNKNOWN_DIGEST_ALGORITHM);
    TIME_STAMP_REQ_free(req);
    return nullptr;
  }
  // A SHA-1 imprint must hold exactly 20 bytes; with 32 the request is freed and refused. A
  // decoded request therefore has a hash of the length its algorithm produces.
  if (mi->hashed_message->length != md->md_size) {
    TSP_ERR(F, TSP_R_INVALID_DIGEST_LENGTH);
    TIME_STAMP_REQ_free(req);
    return nullptr;
  }
  return req;
}

int TIME_STAMP_REQ_get_version(const TIME_STAMP_REQ* req, long* out) {
  if (req == nullptr || out == nullptr) {
    TSP_ERR(TSP_F_TIME_STAMP_REQ_GET_VERSION, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  ::ERR_set_mark();
  *out = ::ASN1_INTEGER_get(req->version);
  ::ERR_pop_to_mark();
  return 1;
}

int TIME_STAMP_REQ_get_cert_req(const TIME_STAMP_REQ* req, int* out) {
  if (req == nullptr || out == nullptr) {
    TSP_ERR(TSP_F_TIME_STAMP_REQ_GET_CERT_REQ, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  *out = req->cert_req != 0 ? 1 : 0;
  return 1;
}

int TIME_STAMP_REQ_get_message_imprint(const TIME_STAMP_REQ* req, unsigned char* buf, int* len) {
  constexpr int F = TSP_F_TIME_STAMP_REQ_GET_MESSAGE_IMPRINT;
  if (req == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  if (req->message_imprint == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  return MESSAGE_IMPRINT_encode(req->message_imprint, buf, len);
}

int TIME_STAMP_REQ_get_policy(const TIME_STAMP_REQ* req, char* buf, int* len) {
  constexpr int F = TSP_F_TIME_STAMP_REQ_GET_POLICY;
  if (req == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  // A request may go without a policy, so this is passed on as length 0;
  // TIME_STAMP_TOKEN_get_policy treats the same case as an error.
  if (req->policy == nullptr) return tsp_out(F, nullptr, 0, buf, len);
  char text[256];
  const int n = tsp_oid_text(req->policy, text);
  if (n < 0) {
    TSP_ERR(F, TSP_R_OBJ_LIB);
    return 0;
  }
  return tsp_out(F, text, n, buf, len);
}

int TIME_STAMP_REQ_get_nonce(const TIME_STAMP_REQ* req, unsigned char* buf, int* len) {
  constexpr int F = TSP_F_TIME_STAMP_REQ_GET_NONCE;
  if (req == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  if (req->nonce == nullptr) return tsp_out(F, nullptr, 0, buf, len);
  const int n = tsp_integer_content(req->nonce, nullptr);
  if (n < 0) {
    TSP_ERR(F, TSP_R_BN_LIB);
    return 0;
  }
  // The spare byte keeps c.data() a usable pointer when n is 0; a NULL would ask
  // tsp_integer_content for the size again.
  std::vector<unsigned char> c(static_cast<size_t>(n) + 1);
  tsp_integer_content(req->nonce, c.data());
  return tsp_out(F, c.data(), n, buf, len);
}

}  // namespace vorna
