#include "core/util.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/hvxlib.hpp"
#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"

namespace vorna {

namespace {

constexpr int kLibCadb = 66;
constexpr int kLibAsn1 = 13;
constexpr int kFuncAttributeNew = 100;
constexpr int kFuncAttributeAdd = 101;
constexpr int kFuncX2der = 107;
constexpr int kFuncStr2bn = 150;
constexpr int kFuncCadbOidNew = 311;
constexpr int kFuncBioRead = 329;
constexpr int kFuncA2iInteger = 101;
constexpr int kReasonCadb = 66;
constexpr int kShortLine = 140;
constexpr int kOddNumberOfChars = 136;
constexpr const char* kSrc = "n_utils";

void put(int lib, int func, int reason, int line) { ERR_put_error(lib, func, reason, kSrc, line); }

// A temporary block that is wiped when it goes.
struct Scratch {
  std::vector<unsigned char> v;
  // false when there is no memory for n bytes
  bool alloc(size_t n) noexcept {
    try {
      v.resize(n);
      return true;
    } catch (...) {
      return false;
    }
  }
  bool reserve(size_t n) noexcept {
    try {
      v.reserve(n);
      return true;
    } catch (...) {
      return false;
    }
  }
  ~Scratch() {
    if (!v.empty()) secure_zero(v.data(), v.size());
  }
};

int hexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Puts fresh contents into b: b takes r's bytes, r takes b's old ones and is
// wiped and released.
BUFFER* take_contents(BUFFER* b, BUFFER* r) {
  std::swap(b->data, r->data);
  std::swap(b->length, r->length);
  BUFFER_free(r);
  return b;
}

}  // namespace

// The encoder writes straight into the returned buffer: no staging copy in a
// memory stream, so a large object (a signed message with its content) is
// encoded once and copied nowhere. Callers pass their typed encoder as
// i2d_of_void, libcrypto's convention; clang's function-type check would
// stop that call, so it is off here.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
BUFFER* x2der(const void* obj, ::i2d_of_void* i2d) {
  BUFFER* r = nullptr;
  if (obj != nullptr && i2d != nullptr) {
    ::ERR_set_mark();
    const int n = i2d(obj, nullptr);
    if (n > 0 && n < INT_MAX && (r = BUFFER_fill(nullptr, n)) != nullptr) {
      unsigned char* q = r->data;
      if (i2d(obj, &q) != n) {
        BUFFER_free(r);
        r = nullptr;
      }
    }
    ::ERR_pop_to_mark();
  }
  if (r == nullptr) put(kLibCadb, kFuncX2der, kReasonCadb, 528);
  return r;
}

int CADB_userdata_passwd_cb(char* buf, int size, int, void* userdata) {
  const auto* pw = static_cast<const BUFFER*>(userdata);
  if (buf == nullptr || pw == nullptr || pw->data == nullptr || size < 0) return 0;
  int n = size < pw->length ? size : pw->length;
  if (n > 0) std::memcpy(buf, pw->data, static_cast<size_t>(n));
  return n;
}

int CADB_userdata_passwd_cb_buggy(char* buf, int size, int, void* userdata) {
  const auto* pw = static_cast<const BUFFER*>(userdata);
  if (buf == nullptr || pw == nullptr || pw->data == nullptr || size < 0) return 0;
  int n = size < pw->length ? size : pw->length;
  int i = 0;
  for (; i < n && pw->data[i] != 0; i++) buf[i] = static_cast<char>(pw->data[i]);
  for (; i < n; i++) buf[i] = 0;
  return n;
}

int CADB_no_passwd(const char* passwd, int) { return passwd == nullptr ? 1 : 0; }

int pkey_fix_digest_by_type(int key_type, int md_nid) {
  switch (key_type) {
    case NID_RSAEncryption:
    case NID_RSA:
      return md_nid != 0 ? md_nid : NID_SHA1;
    case NID_DSA:
      return NID_DSA;
    case NID_R3410:
      return NID_R3410_R3411;
    case NID_ECR3410:
      return NID_ECR3410_R3411;
    case NID_ECR3410_CP:
      return NID_CryptoPro_GostR3411_94_with_GostR3410_2001;
    case NID_R3410_CP:
      return NID_CryptoPro_GostR3411_94_with_GostR3410_94;
    case NID_id_tc26_gost3410_12_256:
      return NID_GOST3411_12_256;
    case NID_id_tc26_gost3410_12_512:
      return NID_GOST3411_12_512;
    default:
      return md_nid;
  }
}

unsigned long X509_get_object_length(const unsigned char* p) {
  if (p == nullptr || p[0] != 0x30) return 0;
  unsigned c = p[1];
  if (c < 0x80) return c + 2;
  unsigned n = c & 0x7F;
  if (n == 0 || n > 4) return 0;
  unsigned long len = 0;
  for (unsigned i = 0; i < n; i++) len = len << 8 | p[2 + i];
  return len + n + 2;
}

BUFFER* BUFFER_bin2hex(const BUFFER* b) {
  if (b == nullptr) return nullptr;
  if (b->data == nullptr || b->length <= 0) return BUFFER_new();
  if (b->length > (INT_MAX - 2) / 3) {
    VORNA_ERR(kLibCadb, kFuncX2der, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  static const char kHex[] = "0123456789abcdef";
  BUFFER* r = BUFFER_fill(nullptr, 3 * b->length - 1);
  if (r == nullptr) return nullptr;
  for (int i = 0; i < b->length; i++) {
    r->data[3 * i] = static_cast<unsigned char>(kHex[b->data[i] >> 4]);
    r->data[3 * i + 1] = static_cast<unsigned char>(kHex[b->data[i] & 15]);
    if (i + 1 < b->length) r->data[3 * i + 2] = ':';
  }
  return r;
}

BUFFER* BUFFER_hex2bin(const char* text, int len) {
  size_t n = text == nullptr ? 0 : len < 1 ? std::strlen(text) : static_cast<size_t>(len);
  Scratch digits;
  if (!digits.reserve(n)) {
    put(kLibCadb, kFuncX2der, ERR_R_MALLOC_FAILURE, 330);
    return nullptr;
  }
  for (size_t i = 0; i < n; i++)
    if (text[i] != ':') digits.v.push_back(static_cast<unsigned char>(text[i]));
  size_t m = digits.v.size();
  if (m == 0 || m % 2 != 0 || m / 2 >= static_cast<size_t>(INT_MAX)) {
    put(kLibCadb, kFuncX2der, ERR_R_INTERNAL_ERROR, 344);
    return nullptr;
  }
  BUFFER* r = BUFFER_fill(nullptr, static_cast<int>(m / 2));
  if (r == nullptr) {
    put(kLibCadb, kFuncX2der, ERR_R_MALLOC_FAILURE, 352);
    return nullptr;
  }
  for (size_t i = 0; i < m / 2; i++) {
    int hi = hexval(digits.v[2 * i]), lo = hexval(digits.v[2 * i + 1]);
    r->data[i] = hi < 0 || lo < 0 ? 0 : static_cast<unsigned char>(hi << 4 | lo);
  }
  return r;
}

BUFFER* BUFFER_to_base64(BUFFER* b) {
  BUFFER* r = nullptr;
  if (b != nullptr && b->data != nullptr && b->length > 0 && b->length <= (INT_MAX / 4 - 1) * 3) {
    int out = 4 * ((b->length + 2) / 3);
    r = BUFFER_fill(nullptr, out);
    if (r != nullptr && ::EVP_EncodeBlock(r->data, b->data, b->length) != out) {
      BUFFER_free(r);
      r = nullptr;
    }
  }
  if (r == nullptr) {
    put(kLibCadb, kFuncX2der, kReasonCadb, 248);
    return nullptr;
  }
  return take_contents(b, r);
}

BUFFER* BUFFER_from_base64(BUFFER* b) {
  BUFFER* r = nullptr;
  if (b != nullptr && b->data != nullptr && b->length > 0) {
    Scratch out;
    if (out.alloc(static_cast<size_t>(b->length / 4) * 3 + 3)) {
      int n = ::EVP_DecodeBlock(out.v.data(), b->data, b->length);
      if (n > 0) r = BUFFER_fill(out.v.data(), n);
    }
  }
  if (r == nullptr) {
    put(kLibCadb, kFuncX2der, kReasonCadb, 283);
    return nullptr;
  }
  return take_contents(b, r);
}

BUFFER* BUFFER_long2buffer(int64_t v) {
  BUFFER* r = BUFFER_fill(&v, 8);
  if (r != nullptr) HVXLIB_invert(r->data, 8);  // the native order is little-endian
  return r;
}

BUFFER* BUFFER_rand(int count) {
  Scratch tmp;
  if (count < 0 || !tmp.alloc(static_cast<size_t>(count) + 1)) return nullptr;
  if (RAND_bytes(tmp.v.data(), count) != count) return nullptr;
  return BUFFER_fill(tmp.v.data(), count);
}

BUFFER* BUFFER_bio_read(::BIO* b, int count) {
  BUFFER* r = nullptr;
  if (b == nullptr || count < 0) {
    put(kLibCadb, kFuncBioRead, ERR_R_INTERNAL_ERROR, 159);
  } else {
    long pending = ::BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr);
    if (pending < 0) pending = 0;
    long n = count == 0 || count > pending ? pending : count;
    if (n == 0) {
      r = BUFFER_fill(nullptr, 0);
      if (r == nullptr) put(kLibCadb, kFuncBioRead, ERR_R_MALLOC_FAILURE, 176);
    } else if (n >= INT_MAX) {
      put(kLibCadb, kFuncBioRead, ERR_R_MALLOC_FAILURE, 165);
    } else {
      Scratch tmp;
      if (!tmp.alloc(static_cast<size_t>(n))) {
        put(kLibCadb, kFuncBioRead, ERR_R_MALLOC_FAILURE, 165);
      } else {
        int got = ::BIO_read(b, tmp.v.data(), static_cast<int>(n));
        if (got <= 0) {
          put(kLibCadb, kFuncBioRead, ERR_R_INTERNAL_ERROR, 186);
        } else if ((r = BUFFER_fill(tmp.v.data(), got)) == nullptr) {
          put(kLibCadb, kFuncBioRead, ERR_R_MALLOC_FAILURE, 176);
        }
      }
    }
  }
  if (r == nullptr) put(kLibCadb, kFuncBioRead, kReasonCadb, 196);
  return r;
}

BUFFER* UTCTIME_buffer_copy(const ::ASN1_STRING* s) {
  if (s == nullptr) return nullptr;
  return BUFFER_fill(::ASN1_STRING_get0_data(s), ::ASN1_STRING_get0_data(s) != nullptr ? ::ASN1_STRING_length(s) : 0);
}

BUFFER* ASN1_INTEGER_buffer_copy(const ::ASN1_STRING* s) { return UTCTIME_buffer_copy(s); }

BUFFER* BUFFER_pem2oneline(BUFFER* b) {
  if (b == nullptr || b->data == nullptr || b->length <= 0) return b;
  int w = 0;
  bool before_nul = true;
  for (int i = 0; i < b->length; i++) {
    unsigned char c = b->data[i];
    if (before_nul && (c == '\r' || c == '\n')) continue;
    if (c == 0) before_nul = false;
    b->data[w++] = c;
  }
  std::memset(b->data + w, 0, static_cast<size_t>(b->length - w) + 1);
  b->length = w;
  return b;
}

int b2i_ASN1_INTEGER(::ASN1_INTEGER* a, const char* text, int n) {
  if (a == nullptr) {
    put(kLibAsn1, kFuncA2iInteger, ERR_R_PASSED_NULL_PARAMETER, 1881);
    return 0;
  }
  a->type = 2;  // INTEGER
  if (n < 1 || text == nullptr) {
    put(kLibAsn1, kFuncA2iInteger, kShortLine, 1881);
    return 0;
  }
  int digits = 0;  // counted, the text is never written
  while (digits < n && hexval(static_cast<unsigned char>(text[digits])) >= 0) digits++;
  if (digits < 2) {
    put(kLibAsn1, kFuncA2iInteger, kShortLine, 1881);
    return 0;
  }
  const char* p = text;
  if (p[0] == '0' && p[1] == '0') {
    p += 2;
    digits -= 2;
  }
  if (digits % 2 != 0) {
    put(kLibAsn1, kFuncA2iInteger, kOddNumberOfChars, 1830);
    return 0;
  }
  unsigned char* block = nullptr;
  if (digits > 0) {
    block = static_cast<unsigned char*>(::OPENSSL_malloc(static_cast<size_t>(digits / 2) + 1));
    if (block == nullptr) {
      put(kLibAsn1, kFuncA2iInteger, ERR_R_MALLOC_FAILURE, 1844);
      return 0;
    }
    for (int i = 0; i < digits / 2; i++)
      block[i] = static_cast<unsigned char>(hexval(static_cast<unsigned char>(p[2 * i])) << 4 |
                                            hexval(static_cast<unsigned char>(p[2 * i + 1])));
    block[digits / 2] = 0;
  }
  ::ASN1_STRING_set0(a, block, digits / 2);  // the integer owns its data
  return 1;
}

BIGNUM* BN_buffer2bn(const BUFFER* b) {
  BIGNUM* r = nullptr;
  if (b != nullptr && b->data != nullptr) {
    Scratch text;
    int n = 0;
    if (b->length > 0 && text.alloc(static_cast<size_t>(b->length)))
      for (int i = 0; i < b->length; i++)
        if (b->data[i] != ':') text.v[static_cast<size_t>(n++)] = b->data[i];
    ::ASN1_INTEGER* ai = ::ASN1_INTEGER_new();
    if (ai != nullptr &&
        b2i_ASN1_INTEGER(ai, reinterpret_cast<const char*>(text.v.data()), n)) {
      ::ERR_set_mark();
      BnOsslPtr o(::ASN1_INTEGER_to_BN(ai, nullptr));
      ::ERR_pop_to_mark();
      if (o != nullptr && (r = BN_new()) != nullptr && !bn_from_openssl(r, o.get())) {
        BN_clear_free(r);
        r = nullptr;
      }
    }
    ::ASN1_STRING_clear_free(ai);
  }
  if (r == nullptr) put(kLibCadb, kFuncStr2bn, kReasonCadb, 1916);
  return r;
}

uint64_t ASN1_BIT_STRING_get_word(const ::ASN1_BIT_STRING* s) {
  if (s == nullptr || ::ASN1_STRING_get0_data(s) == nullptr) return 0;
  const unsigned char* d = ::ASN1_STRING_get0_data(s);
  long bits = static_cast<long>(::ASN1_STRING_length(s)) * 8;
  if (bits > 64) bits = 64;
  uint64_t w = 0;
  for (long i = 0; i < bits; i++)
    if (d[i / 8] & (0x80 >> (i % 8))) w |= uint64_t{1} << i;
  return w;
}

CADB_OID* CADB_OID_new() {
  auto* o = static_cast<CADB_OID*>(std::calloc(1, sizeof(CADB_OID)));
  if (o == nullptr) put(kLibCadb, kFuncCadbOidNew, ERR_R_MALLOC_FAILURE, 627);
  return o;
}

void CADB_OID_clean(CADB_OID* o) {
  if (o == nullptr) return;
  BUFFER_free(o->txt);
  *o = CADB_OID{};
}

void CADB_OID_free(CADB_OID* o) {
  if (o == nullptr) return;
  CADB_OID_clean(o);
  std::free(o);
}

ATTRIBUTE* ATTRIBUTE_new() {
  auto* a = static_cast<ATTRIBUTE*>(std::calloc(1, sizeof(ATTRIBUTE)));
  if (a == nullptr) put(kLibCadb, kFuncAttributeNew, ERR_R_MALLOC_FAILURE, 92);
  return a;
}

ATTRIBUTE* ATTRIBUTE_add_ex(ATTRIBUTE** head, int nid, const char* value, int len, int type) {
  ATTRIBUTE* node = nullptr;
  if (head != nullptr && value != nullptr) {
    size_t n = len < 0 ? std::strlen(value) : static_cast<size_t>(len);
    if (n < static_cast<size_t>(INT_MAX) && (node = ATTRIBUTE_new()) != nullptr) {
      node->value = static_cast<char*>(std::malloc(n + 1));
      if (node->value == nullptr) {
        put(kLibCadb, kFuncAttributeAdd, ERR_R_MALLOC_FAILURE, 124);
        std::free(node);
        node = nullptr;
      } else {
        std::memcpy(node->value, value, n);
        node->value[n] = 0;
        node->nid = nid;
        node->length = static_cast<int>(n);
        node->type = type;
        ATTRIBUTE** at = head;
        while (*at != nullptr) at = &(*at)->next;
        *at = node;
      }
    }
  }
  if (node == nullptr) put(kLibCadb, kFuncAttributeAdd, kReasonCadb, 137);
  return node;
}

ATTRIBUTE* ATTRIBUTE_add(ATTRIBUTE** head, int nid, const char* value, int type) {
  return ATTRIBUTE_add_ex(head, nid, value, -1, type);
}

void ATTRIBUTE_free(ATTRIBUTE* a) {
  while (a != nullptr) {
    ATTRIBUTE* next = a->next;
    std::free(a->value);
    std::free(a);
    a = next;
  }
}

void CADB_free(void* p) {
  if (p != nullptr) std::free(p);
}

}  // namespace vorna
