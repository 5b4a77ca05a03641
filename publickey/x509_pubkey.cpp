/*
 * Creates, frees, encodes and decodes the public key record, and supplies the INTEGER and BIT
 * STRING writers used for certificate records. Encoding works in two passes: a call without an
 * output pointer returns the length, and a second call writes into a buffer the caller sized from
 * it. Decoding fills the identifier first and the bit string second, then drops a key cached from
 * earlier contents. The decoded key itself is not made here; the pkey field just stays null.
 */
#include "publickey/x509_pubkey.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/der_back.hpp"
#include "core/lock.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

X509_PUBKEY* X509_PUBKEY_new() {
  // Zeroed memory leaves pkey null and the fingerprint length 0. It also lets the failure path
  // free both members when only one was made.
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
  int pad;
  unsigned char pb;
  if (!der_integer_form(a, &pad, &pb)) return -1;
  // The pad octet counts as content: a one-octet magnitude that needs one gives content 2 and,
  // with a two-octet header, a total of 4.
  const int content = a->length + pad;
  const int total = der_header_size(content) + content;
  if (pp == nullptr || *pp == nullptr) return total;
  der_put_header(pp, tag, content);
  der_integer_content(a, pad, pb, *pp);
  *pp += content;
  return total;
}

int der_bit_string(const ::ASN1_STRING* a, unsigned char** pp, unsigned char tag) {
  int len, bits;
  if (!der_bit_string_form(a, &len, &bits)) return -1;
  // The extra octet holds the number of unused bits. A 29-octet point has content 30 and total 32.
  const int content = len + 1;
  const int total = der_header_size(content) + content;
  if (pp == nullptr || *pp == nullptr) return total;
  der_put_header(pp, tag, content);
  der_bit_string_content(a, len, bits, *pp);
  *pp += content;
  return total;
}

int i2d_X509_PUBKEY(const X509_PUBKEY* key, unsigned char** pp) {
  if (key == nullptr) return 0;
  const int a = i2d_X509_ALGOR(key->algor, nullptr);
  const int b = der_bit_string(key->public_key, nullptr);
  // With each part at most a quarter of INT_MAX, the sum and its header cannot overflow an int.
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
  // The members are read in their encoded order, and the first failure stops the chain.
  const bool ok = f.open() && f.member(&d2i_X509_ALGOR, &ret->algor) &&
                  f.member(&d2i_bit_string, &ret->public_key) && f.close();
  // This is done even when decoding failed, because the members may already have been partly
  // replaced. The old key is freed only after the lock is released.
  if (!made) {
    // New bits: the cached key no longer belongs to them.
    EVP_PKEY* old = nullptr;
    {
      LockGuard lock(CRYPTO_LOCK_EVP_PKEY, __FILE__, __LINE__);
      old = ret->pkey;
      ret->pkey = nullptr;
      ret->finger_print_length = 0;
    }
    EVP_PKEY_free(old);
  }
  if (!ok) {
    if (made) X509_PUBKEY_free(ret);
    return nullptr;
  }
  // Reached only after a full decode. Since *a is set last, a failed call never leaves a freed
  // record in it.
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

}  // namespace vorna
