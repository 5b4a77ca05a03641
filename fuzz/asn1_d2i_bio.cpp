// Reading one DER object from a stream of arbitrary bytes. The first input
// byte sets the largest read the stream hands out, so chunked reads are
// covered as well as whole ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/asn1_lib.hpp"
#include "core/err.hpp"

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t pos;
  int step;
};

int source_read(::BIO* b, char* out, int n) {
  auto* s = static_cast<Source*>(::BIO_get_data(b));
  size_t left = s->size - s->pos;
  if (left == 0) return 0;
  size_t k = static_cast<size_t>(n);
  if (k > left) k = left;
  if (k > static_cast<size_t>(s->step)) k = static_cast<size_t>(s->step);
  std::memcpy(out, s->data + s->pos, k);
  s->pos += k;
  return static_cast<int>(k);
}

::BIO_METHOD* source_method() {
  static ::BIO_METHOD* m = [] {
    ::BIO_METHOD* mm = ::BIO_meth_new(0x0400 | 0x71, "fuzz source");
    ::BIO_meth_set_read(mm, source_read);
    return mm;
  }();
  return m;
}

struct Object {
  long len;
};

// Touches every byte handed over, so that a length beyond the buffer shows.
Object* check_d2i(Object** x, const unsigned char** pp, long len) {
  (void)x;
  unsigned sum = 0;
  for (long i = 0; i < len; i++) sum += (*pp)[i];
  asm volatile("" : : "r"(sum));  // keeps the reads
  *pp += len;
  return new Object{len};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Source src{data + 1, size - 1, 0, 1 + data[0] * 8};
  ::BIO* b = ::BIO_new(source_method());
  if (b == nullptr) return 0;
  ::BIO_set_data(b, &src);
  ::BIO_set_init(b, 1);
  Object* o = vorna::ASN1_d2i_bio<Object>(nullptr, check_d2i, b, nullptr);
  // A whole object has a header and is no longer than what was read.
  if (o != nullptr && (o->len < 2 || static_cast<size_t>(o->len) > src.pos)) std::abort();
  delete o;
  ::BIO_free(b);
  vorna::ERR_clear_error();
  return 0;
}
