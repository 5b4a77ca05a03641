// The Netscape certificate sequence codec and its PEM rows.
#include "certmodel/pem_nseq.hpp"

#include <climits>
#include <cstdlib>

#include "core/obj.hpp"
#include "core/obj_mac.hpp"

namespace vorna {
namespace {

X509* d2i_cert(X509** a, const unsigned char** pp, long n) { return d2i_X509(a, pp, n); }
// i2d_X509 takes a non-const pointer, while the set encoder hands over const elements; the cast
// joins the two.
int i2d_cert(const X509* x, unsigned char** pp) { return i2d_X509(const_cast<X509*>(x), pp); }

// The shape that explicit_member needs for its decoder. V_ASN1_SEQUENCE makes the set codec expect
// a SEQUENCE OF, and X509_free lets it release certificates already decoded when a later one
// fails.
Stack<X509>* d2i_certs(Stack<X509>** a, const unsigned char** pp, long n) {
  return d2i_ASN1_SET(a, pp, n, d2i_cert, X509_free, V_ASN1_SEQUENCE);
}

// The void forms of the codec, as the general PEM routines take them.
void* d2i_nseq(void** a, const unsigned char** pp, long n) {
  return d2i_NETSCAPE_CERT_SEQUENCE(reinterpret_cast<NETSCAPE_CERT_SEQUENCE**>(a), pp, n);
}
int i2d_nseq(void* a, unsigned char** pp) {
  return i2d_NETSCAPE_CERT_SEQUENCE(static_cast<NETSCAPE_CERT_SEQUENCE*>(a), pp);
}

}  // namespace

NETSCAPE_CERT_SEQUENCE* NETSCAPE_CERT_SEQUENCE_new() {
  // The zeroed memory leaves certs null, which stands for an absent field.
  auto* a = static_cast<NETSCAPE_CERT_SEQUENCE*>(std::calloc(1, sizeof(NETSCAPE_CERT_SEQUENCE)));
  if (a == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_NETSCAPE_CERT_SEQUENCE_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  a->type = OBJ_nid2obj(NID_nsCertSequence);
  return a;
}

// The structure owns its type object, the list and the certificates in it.
void NETSCAPE_CERT_SEQUENCE_free(NETSCAPE_CERT_SEQUENCE* a) {
  if (a == nullptr) return;
  ASN1_OBJECT_free(a->type);
  stack_pop_free(a->certs, X509_free);
  std::free(a);
}

// Measures first, then writes. With pp or *pp null only the size is returned, so a caller can
// allocate and call again. A null structure gives 0, a failed or too large part -1.
int i2d_NETSCAPE_CERT_SEQUENCE(const NETSCAPE_CERT_SEQUENCE* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  const int t = i2d_ASN1_OBJECT(a->type, nullptr);
  const int c = a->certs == nullptr ? 0 : i2d_ASN1_SET(a->certs, nullptr, i2d_cert, V_ASN1_SEQUENCE);
  // The limit on c leaves room for the headers added below without overflowing int.
  if (t < 0 || c < 0 || c > INT_MAX / 4) return -1;
  const int w = a->certs == nullptr ? 0 : asn1_object_size(1, c, 0);
  // With t = 11 and c = 500, the [0] wrapper adds 4 bytes for w = 504, the contents are 515, and
  // another 4-byte header makes the total 519.
  const int total = asn1_object_size(1, t + w, V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  // Each call moves *pp past what it wrote, so the order of the calls is the order of the bytes.
  // The lengths given must match those measured above.
  asn1_put_header(pp, 1, t + w, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_ASN1_OBJECT(a->type, pp);
  if (a->certs != nullptr) {
    // The explicit tag wraps the complete SEQUENCE OF with its own header, which is why c counts
    // that header too.
    asn1_put_header(pp, 1, c, 0, V_ASN1_CONTEXT_SPECIFIC);
    i2d_ASN1_SET(a->certs, pp, i2d_cert, V_ASN1_SEQUENCE);
  }
  return total;
}

// Decodes into *a when the caller supplies a structure, otherwise into a new one. *a is set only
// on success.
NETSCAPE_CERT_SEQUENCE* d2i_NETSCAPE_CERT_SEQUENCE(NETSCAPE_CERT_SEQUENCE** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_NETSCAPE_CERT_SEQUENCE, pp, length);
  NETSCAPE_CERT_SEQUENCE* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = NETSCAPE_CERT_SEQUENCE_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  bool ok = f.open() && f.member(&vorna::d2i_ASN1_OBJECT, &ret->type);
  // The certificates are optional: they are read only if bytes remain and the next tag is [0].
  if (ok && f.more() && f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) ok = f.explicit_member(0, d2i_certs, &ret->certs);
  if (ok) ok = f.close();
  if (!ok) {
    // A structure supplied by the caller is not freed on failure and may be partly filled by then.
    if (made) NETSCAPE_CERT_SEQUENCE_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// The block carries the ordinary certificate label, so the label alone does not tell a sequence
// from a single certificate.
NETSCAPE_CERT_SEQUENCE* PEM_read_bio_NETSCAPE_CERT_SEQUENCE(::BIO* bp, NETSCAPE_CERT_SEQUENCE** x, pem_password_cb cb,
                                                            void* u) {
  return static_cast<NETSCAPE_CERT_SEQUENCE*>(
      vorna::PEM_ASN1_read_bio(d2i_nseq, PEM_STRING_X509, bp, reinterpret_cast<void**>(x), cb, u));
}
NETSCAPE_CERT_SEQUENCE* PEM_read_NETSCAPE_CERT_SEQUENCE(FILE* fp, NETSCAPE_CERT_SEQUENCE** x, pem_password_cb cb,
                                                        void* u) {
  return static_cast<NETSCAPE_CERT_SEQUENCE*>(
      vorna::PEM_ASN1_read(d2i_nseq, PEM_STRING_X509, fp, reinterpret_cast<void**>(x), cb, u));
}
int PEM_write_bio_NETSCAPE_CERT_SEQUENCE(::BIO* bp, NETSCAPE_CERT_SEQUENCE* x) {
  // The null cipher and password make the block go out unencrypted.
  return vorna::PEM_ASN1_write_bio(i2d_nseq, PEM_STRING_X509, bp, x, nullptr, nullptr, 0, nullptr, nullptr);
}
int PEM_write_NETSCAPE_CERT_SEQUENCE(FILE* fp, NETSCAPE_CERT_SEQUENCE* x) {
  return vorna::PEM_ASN1_write(i2d_nseq, PEM_STRING_X509, fp, x, nullptr, nullptr, 0, nullptr, nullptr);
}

}  // namespace vorna
