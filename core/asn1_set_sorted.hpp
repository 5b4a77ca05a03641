// SET OF written as DER requires: the elements in the ascending order of
// their encodings (compared as octet strings, a shorter one first when it is
// a prefix of the other). The unsorted writer is i2d_ASN1_SET of
// core/asn1_frame.hpp; the stack itself is left in its order.
#pragma once

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "core/asn1_frame.hpp"

namespace vorna {

template <class T, class Q>
int i2d_ASN1_SET_sorted(const Stack<T>* a, unsigned char** pp, int (*i2d)(Q*, unsigned char**),
                        int tag = V_ASN1_SET, int cls = V_ASN1_UNIVERSAL) {
  static_assert(std::is_same_v<std::remove_const_t<Q>, T>);
  if (a == nullptr) return 0;
  const int n = stack_num(a);
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    const int l = i2d(stack_value(a, i), nullptr);
    if (l < 0) return -1;
    sum += l;
    if (sum > INT_MAX / 2) return -1;
  }
  const int total = asn1_object_size(1, static_cast<int>(sum), tag);
  if (total < 0) return -1;
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, static_cast<int>(sum), tag, cls);
  if (n < 2) {
    if (n == 1 && i2d(stack_value(a, 0), pp) < 0) return -1;
    return total;
  }
  // Every element is written once into a scratch area, then copied out in order.
  std::vector<unsigned char> buf;
  std::vector<std::pair<size_t, size_t>> parts;  // offset, length
  try {
    buf.resize(static_cast<size_t>(sum));
    parts.reserve(static_cast<size_t>(n));
  } catch (...) {
    return -1;
  }
  unsigned char* w = buf.data();
  for (int i = 0; i < n; ++i) {
    unsigned char* start = w;
    const int l = i2d(stack_value(a, i), &w);
    if (l < 0 || w != start + l) return -1;
    parts.emplace_back(static_cast<size_t>(start - buf.data()), static_cast<size_t>(l));
  }
  const unsigned char* base = buf.data();
  std::stable_sort(parts.begin(), parts.end(), [base](const auto& x, const auto& y) {
    const int c = std::memcmp(base + x.first, base + y.first, std::min(x.second, y.second));
    return c != 0 ? c < 0 : x.second < y.second;
  });
  for (const auto& [off, len] : parts) {
    std::memcpy(*pp, base + off, len);
    *pp += len;
  }
  return total;
}

}  // namespace vorna
