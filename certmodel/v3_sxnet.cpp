// SXNetID, the Strong Extranet extension: the value, its DER, its
// configuration reader and its text are libcrypto's own, reached through the
// extension's identifier.
#include "certmodel/v3_bcons_thunk.hpp"
#include "certmodel/v3_sxnet.hpp"
#include "certmodel/v3_bcons.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

// libcrypto's method for the identifier 1.3.101.1.4.1.
const ::X509V3_EXT_METHOD* lib_method() {
  ::ERR_set_mark();
  // OBJ_txt2nid gives 0 for an identifier it cannot resolve, and the method lookup is then
  // skipped. The mark around both calls removes the error entries libcrypto leaves for such a
  // miss, so callers must test for NULL.
  const int nid = ::OBJ_txt2nid("1.3.101.1.4.1");
  const ::X509V3_EXT_METHOD* m = nid != 0 ? ::X509V3_EXT_get_nid(nid) : nullptr;
  ::ERR_pop_to_mark();
  return m;
}

void* sxnet_new() {
  ::ERR_set_mark();
  ::SXNET* s = ::SXNET_new();
  ::ERR_pop_to_mark();
  return s;
}

void sxnet_free(void* v) { ::SXNET_free(static_cast<::SXNET*>(v)); }

void* sxnet_d2i(void** a, const unsigned char** pp, long length) {
  // The starting position is kept because d2i_SXNET works on the caller's pp directly, and the
  // error below is reported against the start of the element. It is recorded after the pop, which
  // would otherwise be able to remove it.
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  ::ERR_set_mark();
  ::SXNET* s = start != nullptr ? ::d2i_SXNET(reinterpret_cast<::SXNET**>(a), pp, length) : nullptr;
  ::ERR_pop_to_mark();
  if (s == nullptr) asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_DECODING_ERROR, start, start);
  return s;
}

int sxnet_i2d(void* v, unsigned char** pp) {
  ::ERR_set_mark();
  const int n = ::i2d_SXNET(static_cast<::SXNET*>(v), pp);
  ::ERR_pop_to_mark();
  // Zero and negative results both become -1, so a failed encoding cannot be taken for an empty
  // one.
  return n > 0 ? n : -1;
}

void* sxnet_v2i(const X509V3_EXT_METHOD*, X509V3_CTX*, CONF_VALUES* values) {
  const ::X509V3_EXT_METHOD* m = lib_method();
  if (m == nullptr || m->v2i == nullptr) return nullptr;
  ::ERR_set_mark();
  // The library's function gets the library's own method m, not the method this function was
  // called with, which is of a different type. No context is passed on.
  void* r = m->v2i(m, nullptr, values);
  ::ERR_pop_to_mark();
  if (r == nullptr) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_GENERAL_NAMES, X509V3_R_INVALID_NUMBER);
  return r;
}

int sxnet_i2r(const X509V3_EXT_METHOD*, void* v, ::BIO* out, int indent) {
  const ::X509V3_EXT_METHOD* m = lib_method();
  if (m == nullptr || m->i2r == nullptr) return 0;
  ::ERR_set_mark();
  const int r = m->i2r(m, v, out, indent);
  ::ERR_pop_to_mark();
  return r;
}

}  // namespace

// i2v is empty, so X509V3_EXT_print reaches sxnet_i2r; the multiline flag is read there only for
// i2v output.
X509V3_EXT_METHOD v3_sxnet = {143,       X509V3_EXT_MULTILINE, sxnet_new, sxnet_free, sxnet_d2i, sxnet_i2d, nullptr,
                              nullptr,   nullptr,              sxnet_v2i, sxnet_i2r,  nullptr,   nullptr,   nullptr};

}  // namespace vorna
