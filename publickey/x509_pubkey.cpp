#include "publickey/x509_pubkey.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/lock.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

X509_PUBKEY* X509_PUBKEY_new() {
  auto* k = static_cast<X509_PUBKEY*>(std::calloc(1, sizeof(X509_PUBKEY)));
  if (k != nullptr) {
    k->algor = X509_ALGOR_new();
    k->public_key = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
    if (k->algor != nullptr && k->public_key != nullptr) return k;
    X509_ALGOR_free(k->algor);
    vorna::ASN1_STRING_free(k->public_key);
    std::free(k);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_PUBKEY_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_PUBKEY_free(X509_PUBKEY* key) {
  if (key == nullptr) return;
  X509_ALGOR_free(key->algor);
  vorna::ASN1_STRING_free(key->public_key);
  EVP_PKEY_free(key->pkey);
  std::free(key);
}

int der_integer(const ::ASN1_STRING* a, unsigned char** pp, unsigned char tag) {
  if (a == nullptr || a->length < 0 || a->length > INT_MAX / 2) return -1;
  const bool neg = (a->type & 0x100) != 0;  // V_ASN1_NEG_INTEGER, V_ASN1_NEG_ENUMERATED
  const int blen = a->length;
  const unsigned char* b = a->data;
  // The content: an optional pad byte, then the magnitude (negated for a
  // negative value), as libcrypto writes it.
  int pad = 0;
  unsigned char pb = 0;
  if (blen == 0) {
    pad = 1;
  } else if (!neg) {
    if (b[0] > 127) pad = 1;
  } else {
    pb = 0xFF;
    if (b[0] > 128) {
      pad = 1;
    } else if (b[0] == 128) {
      unsigned char rest = 0;
      for (int i = 1; i < blen; ++i) rest |= b[i];
      pb = rest != 0 ? 0xFF : 0;
      pad = pb & 1;
    }
  }
  const int content = blen + pad;
  const int total = der_header_size(content) + content;
  if (pp == nullptr || *pp == nullptr) return total;
  der_put_header(pp, tag, content);
  unsigned char* p = *pp;
  if (pad) *p++ = pb;
  if (blen > 0) {
    if (!neg) {
      std::memcpy(p, b, static_cast<size_t>(blen));
    } else {
      unsigned carry = 1;
      for (int i = blen - 1; i >= 0; --i) {
        const unsigned v = static_cast<unsigned char>(~b[i]) + carry;
        p[i] = static_cast<unsigned char>(v);
        carry = v >> 8;
      }
    }
  }
  *pp = p + blen;
  return total;
}

int der_bit_string(const ::ASN1_STRING* a, unsigned char** pp, unsigned char tag) {
  if (a == nullptr || a->length < 0 || a->length > INT_MAX / 2) return -1;
  int len = a->length;
  int bits = 0;
  if ((a->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0) {
    bits = static_cast<int>(a->flags & 0x07);
  } else {
    while (len > 0 && a->data[len - 1] == 0) --len;
    if (len > 0) {
      const unsigned char last = a->data[len - 1];
      while (bits < 7 && ((last >> bits) & 1) == 0) ++bits;
    }
  }
  const int content = len + 1;
  const int total = der_header_size(content) + content;
  if (pp == nullptr || *pp == nullptr) return total;
  der_put_header(pp, tag, content);
  unsigned char* p = *pp;
  *p++ = static_cast<unsigned char>(bits);
  if (len > 0) {
    std::memcpy(p, a->data, static_cast<size_t>(len));
    p[len - 1] &= static_cast<unsigned char>(0xFF << bits);
  }
  *pp = p + len;
  return total;
}

int i2d_X509_PUBKEY(const X509_PUBKEY* key, unsigned char** pp) {
  if (key == nullptr) return 0;
  const int a = i2d_X509_ALGOR(key->algor, nullptr);
  const int b = der_bit_string(key->public_key, nullptr);
  if (a < 0 || b < 0 || a > INT_MAX / 4 || b > INT_MAX / 4) return -1;
  const int total = der_header_size(a + b) + a + b;
  if (pp == nullptr || *pp == nullptr) return total;
  der_put_header(pp, 0x30, a + b);
  i2d_X509_ALGOR(key->algor, pp);
  der_bit_string(key->public_key, pp);
  return total;
}

namespace {

::ASN1_STRING* d2i_bit_string(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, V_ASN1_BIT_STRING);
}

}  // namespace

X509_PUBKEY* d2i_X509_PUBKEY(X509_PUBKEY** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_PUBKEY, pp, length);
  X509_PUBKEY* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = X509_PUBKEY_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  const bool ok = f.open() && f.member(&d2i_X509_ALGOR, &ret->algor) &&
                  f.member(&d2i_bit_string, &ret->public_key) && f.close();
  if (!made) {
    // New bits: the cached key no longer belongs to them.
    EVP_PKEY* old = nullptr;
    {
      LockGuard lock(CRYPTO_LOCK_EVP_PKEY, __FILE__, __LINE__);
      old = ret->pkey;
      ret->pkey = nullptr;
    }
    EVP_PKEY_free(old);
  }
  if (!ok) {
    if (made) X509_PUBKEY_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

}  // namespace vorna
