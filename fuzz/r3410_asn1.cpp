// GOST R 34.10-94 DER and signature decoders from outside, on writable copies
// of exactly the input's size. The first byte chooses the decoder; whatever a
// decoder accepts is written again without fault, signatures are checked
// against a CryptoPro A key in the three forms, and the whole-key reader
// takes the rest split in two.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/bn.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gosts_sig.hpp"
#include "publickey/r3410_asn1.hpp"

namespace {

using Reader = vorna::GOSTS* (*)(vorna::GOSTS**, const unsigned char**, long);

// Runs each writer twice, first with a null output to measure and then into a buffer, and aborts
// if the lengths differ. The key may come from a parameters-only or public-key reader, so writers
// also meet keys with parts missing; they may report 0 for these but never a negative length.
void write_all(vorna::GOSTS* k) {
  int (*writers[])(const vorna::GOSTS*, unsigned char**) = {
      vorna::i2d_R3410params,     vorna::i2d_CP_R3410params,      vorna::i2d_CP_R3410parameters,
      vorna::i2d_R3410PublicKey,  vorna::i2d_CP_R3410PublicKey,   vorna::i2d_R3410PrivateKey,
      vorna::i2d_R3410PrivateKey_opaque};
  for (auto w : writers) {
    const int len = w(k, nullptr);
    if (len < 0) std::abort();
    // The spare byte keeps data() non-null when len is 0; a null pointer would turn the second
    // call into another measurement.
    std::vector<unsigned char> out(static_cast<size_t>(len) + 1);
    unsigned char* q = out.data();
    if (w(k, &q) != len) std::abort();
  }
}

// Built on first use and shared by all later inputs, so callers must not free or change it.
vorna::GOSTS* cp_a_key() {
  static vorna::GOSTS* k = [] {
    vorna::GOSTS* g = vorna::GOSTS_new();
    vorna::CP_R3410_nid2params(g, vorna::NID_CryptoPro_GostR3410_94_A_ParamSet);
    // y = a^x for an x that no short input can match.
    const unsigned char x[32] = {0x5D, 0x12, 0x9A, 0x77, 0x01, 0xC3, 0x44, 0xE8, 0x2B, 0x90, 0x6F,
                                 0x31, 0xD7, 0x08, 0xAE, 0x55, 0x13, 0xB2, 0x7C, 0x46, 0xF1, 0x09,
                                 0x8D, 0x63, 0x2E, 0xC5, 0x70, 0x1A, 0xB4, 0x39, 0xE2, 0x07};
    g->x = vorna::BN_new();
    ::BIGNUM* ox = ::BN_bin2bn(x, 32, nullptr);
    vorna::bn_from_openssl(g->x, ox);
    ::BN_free(ox);
    // Needs the parameters and x already in place, because y is computed from both.
    vorna::R3410_generate_pubkey(g);
    return g;
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two selector bytes are required; a size of exactly 2 is valid and gives every decoder an empty
  // input.
  if (size < 2 || size > 4096) return 0;
  static const Reader readers[] = {vorna::d2i_R3410params, vorna::d2i_CP_R3410params, vorna::d2i_R3410PublicKey,
                                   vorna::d2i_CP_R3410PublicKey, vorna::d2i_R3410PrivateKey};
  static const int types[] = {6, 116, 177, 178, 181, 271, 272, 274, 388, 389, 0};
  // Values 0 to 4 index readers, 5 decodes a signature, 6 verifies one, 7 reads a typed key and 8
  // reads a split key. For example, bytes 16 and 131 give which 7 and type index 10, so type 0,
  // and the set top bit of 131 selects the private reader.
  const int which = data[0] % 9;
  const int type = types[data[1] % 11];
  std::vector<unsigned char> in(data + 2, data + size);
  const std::vector<unsigned char> copy = in;
  const unsigned char* p = in.data();
  const long n = static_cast<long>(in.size());
  if (which < 5) {
    vorna::GOSTS* k = readers[which](nullptr, &p, n);
    if (k != nullptr) {
      // After a success the cursor must lie within the input, the end included; after a failure it
      // must not have moved.
      if (p < in.data() || p > in.data() + n) std::abort();
      write_all(k);
      vorna::GOSTS_free(k);
    } else if (p != in.data()) {
      std::abort();
    }
  } else if (which == 5) {
    vorna::R3410_SIG* s = vorna::d2i_R3410_SIG(nullptr, &p, n);
    if (s != nullptr) {
      const int len = vorna::i2d_R3410_SIG(s, nullptr);
      std::vector<unsigned char> out(static_cast<size_t>(len) + 1);
      unsigned char* q = out.data();
      if (vorna::i2d_R3410_SIG(s, &q) != len) std::abort();
      vorna::R3410_SIG_free(s);
    }
  } else if (which == 6) {
    const unsigned char dgst[32] = {1, 2, 3};
    // The same bytes are tried under each form, and any nonzero result aborts, whether it means
    // acceptance or an error.
    for (int form : {0, 274, 176})
      if (vorna::GOSTS_verify(form, cp_a_key(), dgst, 32, in.data(), static_cast<int>(n)) != 0) std::abort();
  } else if (which == 7) {
    vorna::EVP_PKEY* k = (data[1] & 0x80) ? vorna::d2i_PrivateKey(type, nullptr, &p, n)
                                          : vorna::d2i_PublicKey(type, nullptr, &p, n);
    if (k != nullptr) {
      // Unlike in write_all, a length of zero or less is tolerated, since a key read as public has
      // no private part to encode.
      for (auto w : {vorna::i2d_PrivateKey, vorna::i2d_PublicKey}) {
        const int len = w(k, nullptr);
        if (len > 0) {
          std::vector<unsigned char> out(static_cast<size_t>(len) + 1);
          unsigned char* q = out.data();
          if (w(k, &q) != len) std::abort();
        }
      }
      vorna::EVP_PKEY_free(k);
    }
  } else {
    // The remainder keeps cut below n, so the second part has at least one byte unless the input
    // is empty: in[0] = 200 with n = 60 gives parts of 20 and 40 bytes. The test on n avoids both
    // a division by zero and reading in[0] from an empty vector.
    const long cut = n > 0 ? static_cast<long>(in[0]) % n : 0;
    vorna::EVP_PKEY_free(vorna::d2i_GOST_public_key(type, in.data(), cut, in.data() + cut, n - cut));
  }
  // Checked after every branch, so a decoder that writes into its input is caught even when it
  // rejects the data.
  if (copy != in) std::abort();
  vorna::ERR_clear_error();
  return 0;
}
