/*
 * Makes, copies, clears and releases big number records whose digits may rest XORed with a mask,
 * and carries values to and from libcrypto for arithmetic. Digits and mask are two arrays of dmax
 * words, so a resize either drops the mask first or works on an unmasked copy. Values leave a
 * masked record through BN_unmask and a temporary that is cleared afterwards, while BN_num_bits
 * unmasks one word at a time. bn_from_openssl leaves its target unmasked, so a value that is to
 * rest masked needs BN_mask after it.
 */
#include "core/bn.hpp"

#include <bit>
#include <cstring>
#include <new>

#include "core/crc32.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/osrand.hpp"
#include "core/mask_bn.hpp"

namespace vorna {

// The digit array is handed to libcrypto as little-endian bytes in place.
static_assert(std::endian::native == std::endian::little, "digit arrays are read as little-endian bytes");

namespace {

constexpr int kLibBn = 3;
constexpr int kFuncBnNew = 113;

// The record alone, flags 1, no digits.
BIGNUM* new_record() {
  auto* a = new (std::nothrow) BIGNUM{};
  if (a == nullptr) {
    ERR_put_error(kLibBn, kFuncBnNew, ERR_R_MALLOC_FAILURE, "bn_lib", 313);
    return nullptr;
  }
  a->flags = BN_FLG_MALLOCED;
  return a;
}

// Drops the mask of a record that is about to receive a plain value.
void drop_mask(BIGNUM* a) {
  // Has to run before the digit array is resized, because the mask is wiped by the current dmax.
  // The digits of a masked record stay XORed and mean nothing until the caller overwrites them.
  if (a->mask != nullptr && (a->flags & BN_FLG_MASKED)) bn_words_free(a->mask, a->dmax);
  a->mask = nullptr;
  a->flags &= ~BN_FLG_MASKED;
}

// Makes room for `words` plain digits in an owned array, keeping the value.
int expand_plain(BIGNUM* a, int words) {
  // A static array is replaced even when it is large enough, so that the record ends up owning its
  // digits.
  if (a->d != nullptr && a->dmax >= words && !(a->flags & BN_FLG_STATIC_DATA)) return 1;
  int n = words > a->dmax ? words : a->dmax;
  uint64_t* d = bn_words_new(n);
  if (d == nullptr) return 0;
  if (a->d != nullptr) {
    std::memcpy(d, a->d, static_cast<size_t>(a->dmax) * 8);
    // A static block is not the record's to release, so it is only wiped; an owned block is wiped
    // and released.
    if (a->flags & BN_FLG_STATIC_DATA)
      secure_zero(a->d, static_cast<size_t>(a->dmax) * 8);
    else
      bn_words_free(a->d, a->dmax);
  }
  a->d = d;
  a->dmax = n;
  a->flags &= ~BN_FLG_STATIC_DATA;
  return 1;
}

int significant_words(const uint64_t* d, int n) {
  while (n > 0 && d[n - 1] == 0) n--;
  return n;
}

}  // namespace

// Zero words still get a block of one byte, so for n of 0 or more NULL means that memory is short,
// not that the array is empty.
uint64_t* bn_words_new(int n) {
  if (n < 0) return nullptr;
  // Digits may be secrets: blocks of the memory hooks, wiped before release.
  void* p = CRYPTO_malloc(n > 0 ? static_cast<size_t>(n) * 8 : 1);
  if (p != nullptr && n > 0) std::memset(p, 0, static_cast<size_t>(n) * 8);
  return static_cast<uint64_t*>(p);
}

// n must be the word count of the allocation, because exactly n * 8 bytes are wiped.
void bn_words_free(uint64_t* p, int n) {
  if (p == nullptr) return;
  if (n > 0) secure_zero(p, static_cast<size_t>(n) * 8);
  CRYPTO_free(p);
}

BIGNUM* BN_new() { return new_record(); }

// Overwrites the record without releasing its arrays, so it belongs on storage that holds no live
// number.
void BN_init(BIGNUM* a) {
  if (a != nullptr) *a = BIGNUM{};
}

void BN_free(BIGNUM* a) {
  if (a == nullptr) return;
  if (a->d != nullptr && !(a->flags & BN_FLG_STATIC_DATA)) CRYPTO_free(a->d);
  if (a->mask != nullptr && (a->flags & BN_FLG_MASKED)) CRYPTO_free(a->mask);
  if (a->flags & BN_FLG_MALLOCED) {
    delete a;
    return;
  }
  // A record in the caller's memory stays, without arrays.
  a->d = nullptr;
  a->mask = nullptr;
  a->top = 0;
  a->dmax = 0;
  a->flags = (a->flags & ~BN_FLG_MASKED) | BN_FLG_FREE;
}

// The arrays and dmax stay, so the record can take a new value without allocating.
void BN_clear(BIGNUM* a) {
  if (a == nullptr) return;
  if (a->d != nullptr && a->dmax > 0) secure_zero(a->d, static_cast<size_t>(a->dmax) * 8);
  if (a->mask != nullptr && a->dmax > 0) secure_zero(a->mask, static_cast<size_t>(a->dmax) * 8);
  a->top = 0;
  a->neg = 0;
  // A masked zero still unmasks: its check is that of the zero digits.
  if (a->flags & BN_FLG_MASKED) a->check = CRC32(a->d, a->dmax * 8);
}

void BN_clear_free(BIGNUM* a) {
  if (a == nullptr) return;
  if (a->d != nullptr) {
    if (a->flags & BN_FLG_STATIC_DATA) {
      if (a->dmax > 0) secure_zero(a->d, static_cast<size_t>(a->dmax) * 8);
    } else {
      bn_words_free(a->d, a->dmax);
    }
  }
  if (a->mask != nullptr && (a->flags & BN_FLG_MASKED)) bn_words_free(a->mask, a->dmax);
  // Read before the reset, which clears the flags as well.
  bool malloced = a->flags & BN_FLG_MALLOCED;
  *a = BIGNUM{};
  if (malloced) delete a;
}

// A masked source is copied in its masked form: digits, mask and check word go over as they are,
// so no plain digit is written to memory.
BIGNUM* BN_dup_masked(const BIGNUM* a) {
  if (a == nullptr) return nullptr;
  BIGNUM* r = new_record();
  if (r == nullptr) return nullptr;
  int n = a->d != nullptr ? a->dmax : 0;
  bool masked = (a->flags & BN_FLG_MASKED) && a->mask != nullptr;
  if (n > 0) {
    r->d = bn_words_new(n);
    if (r->d == nullptr) {
      ERR_set_last_error(LAST_ERROR_NO_MEMORY);
      BN_clear_free(r);
      return nullptr;
    }
    r->dmax = n;
    std::memcpy(r->d, a->d, static_cast<size_t>(n) * 8);
  }
  if (masked) {
    r->mask = bn_words_new(n);
    if (r->mask == nullptr) {
      ERR_set_last_error(LAST_ERROR_NO_MEMORY);
      BN_clear_free(r);
      return nullptr;
    }
    std::memcpy(r->mask, a->mask, static_cast<size_t>(n) * 8);
  }
  // top is held to the digits really copied: a source with top 2 but no array gives a copy with
  // top 0.
  r->top = a->top <= n ? a->top : n;
  r->dmax = n;
  r->neg = a->neg;
  // The copy owns its arrays even when the source's digits were static.
  r->flags = (a->flags & ~BN_FLG_STATIC_DATA) | BN_FLG_MALLOCED;
  if (!masked) r->flags &= ~BN_FLG_MASKED;
  r->check = a->check;
  return r;
}

BIGNUM* BN_dup(const BIGNUM* a) { return BN_dup_masked(a); }

// Growing goes through a plain copy, because mask and check word cover exactly dmax words and must
// be made anew for the larger array. A source that already has enough words is copied as it is.
BIGNUM* bn_dup_expand(const BIGNUM* a, int words) {
  if (a == nullptr) return nullptr;
  if (a->dmax >= words) return BN_dup_masked(a);
  // Expanded from a plain copy; a masked source gives a masked result.
  BIGNUM* r = BN_unmask(a);
  if (r == nullptr) return nullptr;
  bool masked = a->flags & BN_FLG_MASKED;
  if (!expand_plain(r, words)) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    BN_clear_free(r);
    return nullptr;
  }
  r->flags = BN_FLG_MALLOCED;
  if (masked && !BN_mask(r)) {
    BN_clear_free(r);
    return nullptr;
  }
  return r;
}

int BN_num_bits(const BIGNUM* a) {
  if (a == nullptr || a->d == nullptr) return 0;
  bool masked = (a->flags & BN_FLG_MASKED) && a->mask != nullptr;
  int i = (a->top < a->dmax ? a->top : a->dmax) - 1;
  for (; i >= 0; i--) {
    uint64_t w = masked ? a->d[i] ^ a->mask[i] : a->d[i];
    if (w != 0) {
      // With the highest nonzero word at index 1 and holding 5, the result is 64 + 3 = 67.
      return i * 64 + static_cast<int>(std::bit_width(w));
    }
  }
  return 0;
}

int BN_bn2bin_n(const BIGNUM* a, unsigned char* out, int n) {
  if (a == nullptr || out == nullptr || n < 0) return 0;
  BIGNUM* c = BN_unmask(a);
  if (c == nullptr) return 0;
  int bytes = (BN_num_bits(c) + 7) / 8;
  if (bytes > n) {
    BN_clear_free(c);
    return 0;
  }
  const auto* le = reinterpret_cast<const unsigned char*>(c->d);
  // Reverses the little-endian digits: 0x0102 with n = 4 gives 00 00 01 02 and returns 2. A zero
  // value fills out with zeros and returns 0, while a value that is too long has already returned
  // with out untouched.
  for (int i = 0; i < n; i++) out[n - 1 - i] = i < bytes ? le[i] : 0;
  BN_clear_free(c);
  return bytes;
}

::BIGNUM* bn_to_openssl(const BIGNUM* a, bool consttime) {
  if (a == nullptr) return nullptr;
  BIGNUM* plain = nullptr;
  const BIGNUM* src = a;
  if (a->flags & BN_FLG_MASKED) {
    plain = BN_unmask(a);
    if (plain == nullptr) return nullptr;
    src = plain;
  }
  int words = src->d != nullptr ? significant_words(src->d, src->top < src->dmax ? src->top : src->dmax) : 0;
  ::ERR_set_mark();
  ::BIGNUM* b = ::BN_new();
  if (b != nullptr) {
    if (consttime) ::BN_set_flags(b, 0x04);
    if (words > 0 && ::BN_lebin2bn(reinterpret_cast<const unsigned char*>(src->d), words * 8, b) == nullptr) {
      ::BN_clear_free(b);
      b = nullptr;
    }
  }
  ::ERR_pop_to_mark();
  // Entries libcrypto queued since the mark are gone by now, so the toolkit's own error stands for
  // the failure.
  if (b == nullptr)
    VORNA_ERR(kLibBn, kFuncBnNew, ERR_R_MALLOC_FAILURE);
  else
    ::BN_set_negative(b, src->neg && words > 0);
  BN_clear_free(plain);
  return b;
}

int bn_from_openssl(BIGNUM* r, const ::BIGNUM* b) {
  if (r == nullptr || b == nullptr) return 0;
  int bytes = (::BN_num_bits(b) + 7) / 8;
  // Rounds up twice: 65 bits take 9 bytes, and those take 2 words.
  int words = (bytes + 7) / 8;
  drop_mask(r);
  if (!expand_plain(r, words)) {
    BN_clear(r);
    VORNA_ERR(kLibBn, kFuncBnNew, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  if (r->dmax > 0) {
    ::ERR_set_mark();
    // Pads with zeros up to dmax words, so no digit of an earlier, longer value survives above the
    // new ones.
    int ok = ::BN_bn2lebinpad(b, reinterpret_cast<unsigned char*>(r->d), r->dmax * 8);
    ::ERR_pop_to_mark();
    if (ok < 0) return 0;
  }
  r->top = significant_words(r->d, r->dmax);
  // Zero is stored without a sign.
  r->neg = r->top > 0 && ::BN_is_negative(b) ? 1 : 0;
  return 1;
}

}  // namespace vorna
