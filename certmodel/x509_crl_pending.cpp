// Weak stand-ins: each keeps one element as read.
#include <cstdlib>
#include <cstring>

#include "certmodel/x509_crl_pending.hpp"

namespace vorna {

// der is an owned copy of one whole element, header included, and len counts all its octets.
struct X509_EXTENSION {
  unsigned char* der;
  long len;
};
struct X509_PUBKEY {
  unsigned char* der;
  long len;
};

namespace {

// Copies one SEQUENCE without decoding its content, into the given record or a new one, and moves
// *pp past it.
template <class T>
T* raw_d2i(T** a, const unsigned char** pp, long length) {
  // Two octets are the least a header can take; checking that first also protects the read of the
  // tag.
  if (length < 2 || (**pp) != 0x30) return nullptr;
  const long n = asn1_element_length(*pp, length);
  if (n <= 0) return nullptr;
  T* r = a != nullptr && *a != nullptr ? *a : static_cast<T*>(std::calloc(1, sizeof(T)));
  if (r == nullptr) return nullptr;
  // A reused record gives up its earlier element; in a new one der is NULL and this does nothing.
  std::free(r->der);
  r->der = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  std::memcpy(r->der, *pp, static_cast<size_t>(n));
  r->len = n;
  *pp += n;
  if (a != nullptr) *a = r;
  return r;
}

// Writes the kept octets back unchanged, or only returns their length when there is no buffer. An
// empty record gives 0.
template <class T>
int raw_i2d(const T* a, unsigned char** pp) {
  if (a == nullptr || a->der == nullptr) return 0;
  if (pp != nullptr && *pp != nullptr) {
    std::memcpy(*pp, a->der, static_cast<size_t>(a->len));
    *pp += a->len;
  }
  return static_cast<int>(a->len);
}

template <class T>
void raw_free(T* a) {
  if (a == nullptr) return;
  std::free(a->der);
  std::free(a);
}

}  // namespace

// A weak definition yields to a normal one of the same name at link time, so adding a real codec
// to the program needs no change here.
__attribute__((weak)) X509_EXTENSION* d2i_X509_EXTENSION(X509_EXTENSION** a, const unsigned char** pp, long length) { return raw_d2i(a, pp, length); }
__attribute__((weak)) int i2d_X509_EXTENSION(const X509_EXTENSION* a, unsigned char** pp) { return raw_i2d(a, pp); }
__attribute__((weak)) void X509_EXTENSION_free(X509_EXTENSION* a) { raw_free(a); }
__attribute__((weak)) X509_PUBKEY* X509_PUBKEY_new() { return static_cast<X509_PUBKEY*>(std::calloc(1, sizeof(X509_PUBKEY))); }
__attribute__((weak)) void X509_PUBKEY_free(X509_PUBKEY* a) { raw_free(a); }
__attribute__((weak)) X509_PUBKEY* d2i_X509_PUBKEY(X509_PUBKEY** a, const unsigned char** pp, long length) { return raw_d2i(a, pp, length); }
__attribute__((weak)) int i2d_X509_PUBKEY(const X509_PUBKEY* a, unsigned char** pp) { return raw_i2d(a, pp); }
__attribute__((weak)) void X509_free(X509*) {}

}  // namespace vorna
