// Shared pieces of the fuzz targets that feed arbitrary bytes to DER codecs.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/err.hpp"

namespace vorna::fuzz {

// The encoding of x, or nothing where the encoder gives none; the counting and
// the writing call must agree.
template <class T, class E>
std::vector<unsigned char> enc(E i2d, T* x) {
  const int n = i2d(x, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> b(static_cast<size_t>(n));
  unsigned char* p = b.data();
  if (i2d(x, &p) != n || p != b.data() + n) std::abort();
  return b;
}

// decode - encode - decode - encode; the two encodings agree. extra, where
// given, runs on the first decoded value before it is encoded.
template <class T, class D, class E, class F>
void round(D d2i, E i2d, F free_fn, const unsigned char* buf, long n, void (*extra)(T*) = nullptr) {
  const unsigned char* p = buf;
  T* x = d2i(nullptr, &p, n);
  if (x == nullptr) {
    if (p != buf) std::abort();
    return;
  }
  if (p < buf || p > buf + n) std::abort();
  if (extra != nullptr) extra(x);
  const std::vector<unsigned char> a = enc(i2d, x);
  free_fn(x);
  if (a.empty()) return;  // decodable, not encodable (an empty value type)
  p = a.data();
  T* y = d2i(nullptr, &p, static_cast<long>(a.size()));
  if (y == nullptr || p != a.data() + a.size()) std::abort();
  if (enc(i2d, y) != a) std::abort();
  free_fn(y);
}

// Runs body(data[0], buf, len) on the bytes after the first, copied to a block
// of exactly their size (a read past the end shows under the address
// sanitizer); the copy must come back unchanged. Clears the error queue.
template <class Body>
int on_exact_copy(const uint8_t* data, size_t size, Body body) {
  if (size < 1) return 0;
  const size_t n = size - 1;
  auto* buf = static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n));
  if (buf == nullptr) return 0;
  if (n != 0) std::memcpy(buf, data + 1, n);
  body(data[0], static_cast<const unsigned char*>(buf), static_cast<long>(n));
  if (n != 0 && std::memcmp(buf, data + 1, n) != 0) std::abort();
  std::free(buf);
  vorna::ERR_clear_error();
  return 0;
}

// decode - encode - decode - encode - decode - encode for structures whose
// first encoding may drop a part never written (a request proof): the second
// and third encodings agree. must_encode: a decoded value always encodes.
template <class T, class D, class E, class F>
void round_settling(D d2i, E i2d, F free_fn, const unsigned char* data, long len, bool must_encode) {
  const unsigned char* p = data;
  T* x = d2i(nullptr, &p, len);
  if (x == nullptr) return;
  const auto a = enc(i2d, x);
  free_fn(x);
  if (a.empty()) {
    if (must_encode) std::abort();
    return;
  }
  const unsigned char* q = a.data();
  T* y = d2i(nullptr, &q, static_cast<long>(a.size()));
  if (y == nullptr) return;  // the shorter form left may still be valid alone
  const auto b = enc(i2d, y);
  free_fn(y);
  if (b.empty()) std::abort();
  q = b.data();
  T* z = d2i(nullptr, &q, static_cast<long>(b.size()));
  if (z == nullptr || enc(i2d, z) != b) std::abort();
  free_fn(z);
}

// Runs body(data[0], in, len) on the bytes after the first, copied to the end
// of read-only pages, so that a write into the input or a read past its end
// crashes. Clears the error queue.
template <class Body>
int on_read_only_pages(const uint8_t* data, size_t size, Body body) {
  if (size < 1) return 0;
  const size_t n = size - 1;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t total = (n + page) / page * page;
  void* m = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return 0;
  unsigned char* in = static_cast<unsigned char*>(m) + total - n;
  if (n > 0) std::memcpy(in, data + 1, n);
  ::mprotect(m, total, PROT_READ);
  body(data[0], static_cast<const unsigned char*>(in), static_cast<long>(n));
  ::munmap(m, total);
  vorna::ERR_clear_error();
  return 0;
}

}  // namespace vorna::fuzz
