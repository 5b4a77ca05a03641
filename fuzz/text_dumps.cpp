// The text dumps, text blocks, fingerprints and splits on arbitrary
// certificates, requests, CRLs, attributes, names and times. The first byte
// picks the input kind; the rest is copied to a block of exactly its size
// and must not change, and printing must not change what the object encodes
// to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "certmodel/finger_print.hpp"
#include "certmodel/t_text.hpp"
#include "certmodel/t_time.hpp"
#include "certmodel/t_x509.hpp"
#include "certmodel/x509_attr_split.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "fuzz/round_trip.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {
namespace {

// Measures first, then writes into a string of exactly that length; an object that gives no
// encoding yields an empty string. i2d moves the pointer it is handed past the bytes it wrote, so
// it gets the local p.
template <class T>
std::string der(T* obj, int (*i2d)(const T*, unsigned char**)) {
  const int n = i2d(obj, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(s.data());
  i2d(obj, &p);
  return s;
}

// For calls whose returned buffer is not looked at: making it is the test, and it only has to be
// released.
void drop(BUFFER* b) { BUFFER_free(b); }

// out collects the printed text and is not read back. Each case leaves with break when its decoder
// gives null, never with return, so the stream is freed at the end for every kind of input.
void run(int which, const unsigned char* buf, long len) {
  ::BIO* out = ::BIO_new(::BIO_s_mem());
  if (out == nullptr) return;
  const unsigned char* p = buf;
  switch (which) {
    case 0: {
      X509* x = d2i_X509(nullptr, &p, len);
      if (x == nullptr) break;
      // i2d_X509 takes a non-const X509, so a lambda adapts it to the const signature der expects.
      // T is spelled out because it cannot be deduced from a lambda passed for a function pointer.
      const std::string before = der<X509>(x, [](const X509* c, unsigned char** pp) {
        return i2d_X509(const_cast<X509*>(c), pp);
      });
      vorna::X509_print(out, x);
      if (CERT* c = CERT_split(x, -1)) {
        drop(CERT_print_public_key(c));
        drop(CERT_print_signature(c));
        drop(CERT_print_extensions(c));
        CERT_free(c);
      }
      if (EVP_PKEY* k = X509_get_pubkey(x)) {
        drop(EVP_PKEY_get_finger_print(k));
        EVP_PKEY_free(k);
      }
      // The subject name still belongs to x; only the digest buffer is released here.
      drop(X509_NAME_get_digest(X509_get_subject_name(x), 1));
      const std::string after = der<X509>(x, [](const X509* c, unsigned char** pp) {
        return i2d_X509(const_cast<X509*>(c), pp);
      });
      // before was taken ahead of the print, split and digest calls, so a change any of them makes
      // to the encoding of x stops the run.
      if (before != after) std::abort();
      X509_free(x);
      break;
    }
    case 1: {
      X509_REQ* r = d2i_X509_REQ(nullptr, &p, len);
      if (r == nullptr) break;
      const std::string before = der<X509_REQ>(r, i2d_X509_REQ);
      vorna::X509_REQ_print(out, r);
      X509_EXTENSIONS* exts = nullptr;
      // The split hands back two results, the attributes as its return value and the extensions
      // through exts. exts starts null so that the free below has a defined value even if the
      // split leaves it unset.
      ATTRIBUTE_free(X509_ATTRIBUTES_split(r->req_info->attributes, &exts));
      X509_EXTENSIONS_free(exts);
      if (der<X509_REQ>(r, i2d_X509_REQ) != before) std::abort();
      X509_REQ_free(r);
      break;
    }
    case 2: {
      X509_CRL* c = d2i_X509_CRL(nullptr, &p, len);
      if (c == nullptr) break;
      // A CRL that decodes must also print with result 1.
      if (vorna::X509_CRL_print(out, c) != 1) std::abort();
      X509_CRL_free(c);
      break;
    }
    case 3: {
      X509_ATTRIBUTE* a = d2i_X509_ATTRIBUTE(nullptr, &p, len);
      if (a == nullptr) break;
      Stack<X509_ATTRIBUTE>* set = stack_new<X509_ATTRIBUTE>();
      // The split takes a set, so the single attribute is wrapped in one. After a successful push
      // set owns a and stack_pop_free releases both; after a failed push a is still outside the
      // set and must be freed on its own.
      if (set != nullptr && stack_push(set, a) > 0) {
        X509_EXTENSIONS* exts = nullptr;
        ATTRIBUTE_free(X509_ATTRIBUTES_split(set, &exts));
        X509_EXTENSIONS_free(exts);
        stack_pop_free(set, X509_ATTRIBUTE_free);
      } else {
        X509_ATTRIBUTE_free(a);
        stack_pop_free(set, X509_ATTRIBUTE_free);
      }
      break;
    }
    case 4: {
      X509_NAME* n = d2i_X509_NAME(nullptr, &p, len);
      if (n == nullptr) break;
      drop(X509_NAME_get_digest(n, 1));
      drop(X509_NAME_finger_print(n));
      X509_NAME_print_old(out, n);
      X509_NAME_print64(out, n, 3);
      X509_NAME_free(n);
      break;
    }
    default: {
      // The bytes become the content of both time types without passing a decoder, so the printers
      // also meet text that is no valid time.
      for (int type : {V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME}) {
        ::ASN1_STRING* t = ::ASN1_STRING_type_new(type);
        if (t == nullptr || !::ASN1_STRING_set(t, buf, static_cast<int>(len))) {
          ::ASN1_STRING_free(t);
          continue;
        }
        vorna::ASN1_TIME_print(out, t);
        for (int f = 0; f < 3; ++f) {
          int n = 0;
          // The call with a null buffer only reports the length in n; the second call then fills a
          // string of that size. n is used only when the first call returns 1.
          if (ASN1_TIME_print_ex(t, nullptr, &n, f) == 1) {
            std::string b(static_cast<size_t>(n), '\0');
            ASN1_TIME_print_ex(t, reinterpret_cast<unsigned char*>(b.data()), &n, f);
          }
        }
        ::ASN1_STRING_free(t);
      }
      break;
    }
  }
  ::BIO_free(out);
}

}  // namespace
}  // namespace vorna

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vorna::fuzz::on_exact_copy(data, size, [](unsigned char first, const unsigned char* buf, long len) {
    // The remainder runs from 0 to 5, and 5 lands in the default case: a first byte of 11 gives 5
    // and tries the time printers.
    vorna::run(first % 6, buf, len);
  });
}
