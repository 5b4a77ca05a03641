// The Shamir record decoders and the recovery sequence on arbitrary bytes.
// The first byte picks the case: 0 the parameters record, 1 the share record
// (decode, encode, decode again, encode to the same bytes), 2 the reader:
// parameters and shares, each preceded by a two-byte big-endian length, are
// read with SHARED_SECRET_read_params and SHARED_SECRET_read_point, and the
// secret is asked for. The input lies in a block of exactly its size (a read
// past the end shows under the address sanitizer) and must not change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "appservices/shamir.hpp"
#include "core/err.hpp"
#include "fuzz/round_trip.hpp"

namespace vorna {
namespace {

template <class T>
std::vector<unsigned char> enc(int (*i2d)(const T*, unsigned char**), const T* x) {
  const int n = i2d(x, nullptr);
  if (n <= 0) std::abort();
  std::vector<unsigned char> b(static_cast<size_t>(n));
  unsigned char* p = b.data();
  if (i2d(x, &p) != n || p != b.data() + n) std::abort();
  return b;
}

template <class T>
void round(T* (*d2i)(T**, const unsigned char**, long), int (*i2d)(const T*, unsigned char**), void (*free_fn)(T*),
           const unsigned char* buf, long n) {
  const unsigned char* p = buf;
  T* x = d2i(nullptr, &p, n);
  if (x == nullptr) {
    if (p != buf) std::abort();
    return;
  }
  if (p <= buf || p > buf + n) std::abort();
  const std::vector<unsigned char> a = enc(i2d, x);
  free_fn(x);
  p = a.data();
  T* y = d2i(nullptr, &p, static_cast<long>(a.size()));
  if (y == nullptr || p != a.data() + a.size()) std::abort();
  if (enc(i2d, y) != a) std::abort();
  free_fn(y);
}

// The next length-prefixed piece, or false at the end.
bool piece(const unsigned char*& p, const unsigned char* end, const unsigned char** out, int* len) {
  if (end - p < 2) return false;
  const int n = p[0] << 8 | p[1];
  p += 2;
  if (n > end - p) return false;
  *out = p;
  *len = n;
  p += n;
  return true;
}

void recovery(const unsigned char* buf, long n) {
  const unsigned char* p = buf;
  const unsigned char* end = buf + n;
  const unsigned char* der = nullptr;
  int len = 0;
  if (!piece(p, end, &der, &len)) return;
  SHAMIR_SHARED_SECRET* s = SHARED_SECRET_read_params(der, len);
  if (s == nullptr) return;
  if (s->threshold < 2 || s->threshold > SHAMIR_MAX_THRESHOLD || s->points != 0) std::abort();
  while (piece(p, end, &der, &len)) {
    SHARED_SECRET_read_point(s, der, len);
    if (s->points > s->threshold) std::abort();
  }
  BUFFER* secret = SHARED_SECRET_get_secret(s);
  if (secret != nullptr && secret->length != s->secret_bits / 8) std::abort();
  BUFFER_free(secret);
  SHARED_SECRET_free(s);
}

}  // namespace
}  // namespace vorna

using namespace vorna;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::on_exact_copy(data, size, [](unsigned char first, const unsigned char* buf, long len) {
    switch (first % 3) {
      case 0:
        round<SHAMIR_SHARED_SECRET_PARAMS>(d2i_SHAMIR_SHARED_SECRET_PARAMS, i2d_SHAMIR_SHARED_SECRET_PARAMS,
                                           SHAMIR_SHARED_SECRET_PARAMS_free, buf, len);
        break;
      case 1:
        round<SHAMIR_SHARED_SECRET_POINT>(d2i_SHAMIR_SHARED_SECRET_POINT, i2d_SHAMIR_SHARED_SECRET_POINT,
                                          SHAMIR_SHARED_SECRET_POINT_free, buf, len);
        break;
      default:
        recovery(buf, len);
        break;
    }
  });
}
