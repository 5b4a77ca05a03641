// Streaming, sizes, errors and state of the GOST R 34.13-2015 mode layer.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "symmetric/gostr3413.hpp"
#include "symmetric/kuznyechik.hpp"
#include "symmetric/magma.hpp"

namespace vorna {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

const GOSTR3413_METHOD* method_of(bool kuz) { return kuz ? GOSTR3413_kuznyechik() : GOSTR3413_magma(); }

// One block of the cipher, keyed for encryption.
Bytes E(bool kuz, const Bytes& key, const Bytes& block) {
  // Calls the cipher through its method table and so bypasses the mode layer, which makes the
  // result an independent reference for the tests. The key context from new_ is released through
  // the same table.
  const GOSTR3413_METHOD* m = method_of(kuz);
  void* k = m->new_();
  m->init(k, key.data(), 1);
  Bytes out(block.size());
  m->encrypt_block(k, block.data(), out.data());
  m->free(k);
  return out;
}

// Feeds the input in pieces of step bytes, with s and m in bits, and collects what each update
// writes. No final call follows, so input still held back for an incomplete block does not appear
// in the result.
Bytes run(bool kuz, int mode, bool enc, const Bytes& key, const Bytes& iv, int s, int m, const Bytes& in, int step) {
  GOSTR3413* ctx = GOSTR3413_new(method_of(kuz));
  EXPECT_EQ(GOSTR3413_init(ctx, key.data(), iv.data(), enc, mode, s, m), 1);
  Bytes out(in.size() + 16);
  int total = 0;
  for (size_t off = 0; off < in.size(); off += step) {
    int len = static_cast<int>(std::min<size_t>(step, in.size() - off)), outlen = -1;
    // Output can lag behind input, so the next piece is written at total, not at off. outlen
    // starts at -1 to show a call that leaves it unset.
    EXPECT_EQ(ctx->update(ctx, in.data() + off, len, out.data() + total, &outlen), len);
    total += outlen;
  }
  GOSTR3413_free(ctx);
  out.resize(total);
  return out;
}

TEST(Gostr3413, EcbBuffersAnIncompleteBlock) {
  Bytes key(32, 0x11), in(16, 0x22);
  GOSTR3413* ctx = GOSTR3413_new(GOSTR3413_kuznyechik());
  ASSERT_EQ(GOSTR3413_init(ctx, key.data(), nullptr, 1, GOSTR3413_MODE_ECB, 128, 128), 1);
  unsigned char out[32];
  int outlen = -1;
  EXPECT_EQ(ctx->update(ctx, in.data(), 5, out, &outlen), 5);
  EXPECT_EQ(outlen, 0);
  EXPECT_EQ(ctx->update(ctx, in.data() + 5, 11, out, &outlen), 11);
  EXPECT_EQ(outlen, 16);
  EXPECT_EQ(Bytes(out, out + 16), E(true, key, in));
  GOSTR3413_free(ctx);
}

// The counter is IV || 0 and carries from the last byte into the one before.
TEST(Gostr3413, CounterCarriesAcrossBytes) {
  for (bool kuz : {true, false}) {
    const int n = kuz ? 16 : 8;
    std::mt19937 rng(n);
    Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, n / 2);
    // The counter half takes the values 0 to 256 over 257 blocks, and zero input turns the output
    // into the bare gamma.
    Bytes zeros(257 * n, 0);
    // Pieces of 1000 bytes end inside a 16-byte block, since 1000 = 62 * 16 + 8, so the gamma also
    // has to continue across calls.
    Bytes gamma = run(kuz, GOSTR3413_MODE_CTR, true, key, iv, n * 8, 0, zeros, 1000);
    Bytes ctr(n, 0);
    std::memcpy(ctr.data(), iv.data(), n / 2);
    ctr[n - 1] = 0xFF;
    EXPECT_EQ(Bytes(gamma.begin() + 255 * n, gamma.begin() + 256 * n), E(kuz, key, ctr));
    // Block 256 needs the carry, 00 FF becoming 01 00; without it the counter would return to 0
    // and repeat the gamma of block 0.
    ctr[n - 1] = 0x00;
    ctr[n - 2] = 0x01;
    EXPECT_EQ(Bytes(gamma.begin() + 256 * n, gamma.end()), E(kuz, key, ctr));
  }
}

// The gamma modes with segments shorter than a block and registers of any
// length, against the standard's formulas written out block by block.
struct ShortSegment {
  bool kuz;
  int mode;
  // m stays 0 for counter mode, whose register is built from half a block of IV.
  int s, m;  // bytes
};

// Encrypts p by the formulas, with sizes in bytes. R is the register: each round enciphers its
// first n bytes, XORs the leading bytes of the result with the segment, and then moves R on. For
// CFB it goes one way only, as the ciphertext it feeds back is its own output.
Bytes model(const ShortSegment& c, const Bytes& key, const Bytes& iv, const Bytes& p) {
  const int n = c.kuz ? 16 : 8;
  Bytes out, R(iv.begin(), iv.begin() + (c.mode == GOSTR3413_MODE_CTR ? n / 2 : c.m));
  if (c.mode == GOSTR3413_MODE_CTR) R.resize(n, 0);
  for (size_t off = 0; off < p.size(); off += c.s) {
    Bytes y = E(c.kuz, key, Bytes(R.begin(), R.begin() + n));
    size_t len = std::min<size_t>(c.s, p.size() - off);
    Bytes seg(len);
    for (size_t i = 0; i < len; ++i) seg[i] = p[off + i] ^ y[i];
    out.insert(out.end(), seg.begin(), seg.end());
    if (len < static_cast<size_t>(c.s)) break;  // the last, short segment
    if (c.mode == GOSTR3413_MODE_CTR) {
      // Adds one to a big-endian number: the loop goes on to the left only while a byte wraps to
      // 0, so 01 FF becomes 02 00 and stops.
      for (int i = n - 1; i >= 0 && ++R[i] == 0; --i) {
      }
    } else {
      const Bytes& fb = c.mode == GOSTR3413_MODE_OFB ? y : seg;  // OFB: whole Y; CFB: c_i
      const size_t k = c.mode == GOSTR3413_MODE_OFB ? n : c.s;
      // Drops k bytes at the front and appends k, so R keeps its length. With n = 8, m = 12 and s
      // = 4, CFB next enciphers old bytes 4 to 11, and the new ciphertext comes into use one round
      // later.
      R.erase(R.begin(), R.begin() + k);
      R.insert(R.end(), fb.begin(), fb.begin() + k);
    }
  }
  return out;
}

TEST(Gostr3413, ShortSegmentsAndLongRegisters) {
  const ShortSegment cases[] = {
      {true, GOSTR3413_MODE_CTR, 5, 0},   {false, GOSTR3413_MODE_CTR, 3, 0},  {true, GOSTR3413_MODE_CFB, 8, 24},
      {false, GOSTR3413_MODE_CFB, 4, 12}, {true, GOSTR3413_MODE_CFB, 1, 16},  {false, GOSTR3413_MODE_CFB, 8, 32},
      {true, GOSTR3413_MODE_OFB, 7, 32},  {false, GOSTR3413_MODE_OFB, 2, 24}, {true, GOSTR3413_MODE_OFB, 16, 24},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    // 32 bytes of IV suit the longest register; shorter ones use the leading m bytes, and counter
    // mode the first n / 2.
    Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 32), p = random_bytes(rng, 203);
    Bytes expected = model(c, key, iv, p);
    // Pieces that split segments, cover several, or hold everything must give the same bytes. Of
    // the 203 bytes, s = 8 makes 25 full segments and a last one of 3.
    for (int step : {1, 6, 64, 203}) {
      EXPECT_EQ(run(c.kuz, c.mode, true, key, iv, c.s * 8, c.m * 8, p, step), expected)
          << c.kuz << " mode " << c.mode << " s " << c.s << " m " << c.m << " step " << step;
      EXPECT_EQ(run(c.kuz, c.mode, false, key, iv, c.s * 8, c.m * 8, expected, step), p);
    }
  }
}

// Values of the provider gostprov (CMAC) for the empty message under the
// standard's example keys, made with
//   openssl mac -provider gostprov -provider default -macopt hexkey:KEY -in /dev/null kuznyechik-mac
// (and magma-mac).
TEST(Gostr3413, MacOfTheEmptyMessage) {
  struct {
    bool kuz;
    const char* key;
    Bytes mac;
  } cases[] = {
      {true, "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
       {0xb0, 0xec, 0x22, 0xbf, 0xf8, 0xec, 0x72, 0x01, 0x84, 0x39, 0x97, 0x79, 0xc4, 0x60, 0x80, 0xbd}},
      {false, "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       {0xdc, 0x9e, 0x5e, 0xc3, 0x00, 0x85, 0x0f, 0xf3}},
  };
  for (const auto& c : cases) {
    Bytes key;
    for (int i = 0; i < 64; i += 2) key.push_back(static_cast<unsigned char>(std::stoi(std::string(c.key + i, 2), nullptr, 16)));
    GOSTR3413* ctx = GOSTR3413_new(method_of(c.kuz));
    // For a MAC, s is the length of the result, here one whole block.
    ASSERT_EQ(GOSTR3413_init(ctx, key.data(), nullptr, 1, GOSTR3413_MODE_MAC, c.kuz ? 128 : 64, 0), 1);
    unsigned char mac[16];
    // The final comes with no update before it, and a null outlen is accepted because the return
    // value gives the length too.
    EXPECT_EQ(GOSTR3413_mac_final(ctx, mac, nullptr), static_cast<int>(c.mac.size()));
    EXPECT_EQ(Bytes(mac, mac + c.mac.size()), c.mac);
    GOSTR3413_free(ctx);
  }
}

// A context initialised again without cleanup starts afresh.
TEST(Gostr3413, InitResetsTheRunningState) {
  std::mt19937 rng(3);
  // 45 bytes are five Magma blocks and 5 bytes over, so the first pass ends with an unfinished
  // block or segment that the second init has to drop.
  Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 32), msg = random_bytes(rng, 45);
  for (int mode : {GOSTR3413_MODE_MAC, GOSTR3413_MODE_CTR, GOSTR3413_MODE_CFB, GOSTR3413_MODE_CBC}) {
    GOSTR3413* ctx = GOSTR3413_new(GOSTR3413_magma());
    Bytes first, second;
    for (Bytes* result : {&first, &second}) {
      ASSERT_EQ(GOSTR3413_init(ctx, key.data(), iv.data(), 1, mode, 64, 128), 1);
      unsigned char out[64];
      int outlen = 0;
      if (mode == GOSTR3413_MODE_MAC) {
        GOSTR3413_mac_update(ctx, msg.data(), 45);
        GOSTR3413_mac_final(ctx, out, &outlen);
      } else {
        ctx->update(ctx, msg.data(), 45, out, &outlen);
      }
      result->assign(out, out + outlen);
    }
    EXPECT_EQ(first, second) << "mode " << mode;
    GOSTR3413_free(ctx);
  }
}

TEST(Gostr3413, CbcDecryptionInPlace) {
  std::mt19937 rng(4);
  Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 32), c = random_bytes(rng, 96);
  // m = 256 bits is a register of two blocks, so from the third block on each is XORed with the
  // ciphertext two places before it. In place, that ciphertext has to be saved before the
  // plaintext overwrites it.
  Bytes separate = run(true, GOSTR3413_MODE_CBC, false, key, iv, 128, 256, c, 96);
  GOSTR3413* ctx = GOSTR3413_new(GOSTR3413_kuznyechik());
  ASSERT_EQ(GOSTR3413_init(ctx, key.data(), iv.data(), 0, GOSTR3413_MODE_CBC, 128, 256), 1);
  int outlen = 0;
  // A null output pointer means in place; the next call says the same by passing one pointer
  // twice. The register must also carry over between the calls.
  EXPECT_EQ(ctx->update(ctx, c.data(), 48, nullptr, &outlen), 48);
  EXPECT_EQ(ctx->update(ctx, c.data() + 48, 48, c.data() + 48, &outlen), 48);
  EXPECT_EQ(c, separate);
  GOSTR3413_free(ctx);
}

// In place, a call that completes an already buffered block would write its
// output ahead of the input still to be read: it is refused and changes nothing.
TEST(Gostr3413, InPlaceAfterABufferedTailIsRefused) {
  Bytes key(32, 5), data(32, 9);
  GOSTR3413* ctx = GOSTR3413_new(GOSTR3413_kuznyechik());
  ASSERT_EQ(GOSTR3413_init(ctx, key.data(), nullptr, 1, GOSTR3413_MODE_ECB, 128, 128), 1);
  int outlen = -1;
  EXPECT_EQ(ctx->update(ctx, data.data(), 5, nullptr, &outlen), 5);  // buffered
  ERR_clear_error();
  Bytes copy = data;
  EXPECT_EQ(ctx->update(ctx, data.data() + 5, 27, nullptr, &outlen), 0);
  EXPECT_EQ(outlen, 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(91, 102, 13));
  EXPECT_EQ(data, copy);
  // The 5 buffered bytes are still there, so the caller can repeat the call with another buffer
  // and get 5 + 27 = 32 bytes.
  EXPECT_EQ(ctx->position, 5);
  // Into a separate buffer the same call works.
  unsigned char out[32];
  EXPECT_EQ(ctx->update(ctx, data.data() + 5, 27, out, &outlen), 27);
  EXPECT_EQ(outlen, 32);
  GOSTR3413_free(ctx);
}

// One refused initialisation: the flags choose which arguments are null, s and m are in bits, and
// err is the packed code expected.
struct InitCase {
  const char* name;
  bool null_ctx, null_key, null_iv;
  int mode, s, m;
  unsigned long err;
};

TEST(Gostr3413, InitRefusals) {
  // Limits for a 16-byte block: s may not exceed 128 bits (136 is 17 bytes) and m may not exceed
  // 256 (264 is 33 bytes). Where a mode shifts a register, m is at least one block, and where it
  // uses a segment, s is at least 8 bits. Reason 35 goes with a null pointer, 13 with a bad size
  // or mode.
  const InitCase cases[] = {
      {"null ctx", true, false, false, GOSTR3413_MODE_ECB, 128, 128, ERR_PACK(91, 101, 35)},
      {"null key", false, true, false, GOSTR3413_MODE_ECB, 128, 128, ERR_PACK(91, 101, 35)},
      {"s above n", false, false, false, GOSTR3413_MODE_CTR, 136, 128, ERR_PACK(91, 101, 13)},
      {"m of 264 bits", false, false, false, GOSTR3413_MODE_OFB, 128, 264, ERR_PACK(91, 101, 13)},
      {"negative m", false, false, false, GOSTR3413_MODE_ECB, 128, -8, ERR_PACK(91, 101, 13)},
      {"mode 6", false, false, false, 6, 128, 128, ERR_PACK(91, 101, 13)},
      {"ofb m below n", false, false, false, GOSTR3413_MODE_OFB, 128, 120, ERR_PACK(91, 101, 13)},
      {"cbc m below n", false, false, false, GOSTR3413_MODE_CBC, 128, 64, ERR_PACK(91, 101, 13)},
      {"cfb m below n", false, false, false, GOSTR3413_MODE_CFB, 128, 0, ERR_PACK(91, 101, 13)},
      {"ctr s below 8", false, false, false, GOSTR3413_MODE_CTR, 7, 128, ERR_PACK(91, 101, 13)},
      {"ofb s zero", false, false, false, GOSTR3413_MODE_OFB, 0, 128, ERR_PACK(91, 101, 13)},
      {"cfb s negative", false, false, false, GOSTR3413_MODE_CFB, -64, 256, ERR_PACK(91, 101, 13)},
      {"mac s zero", false, false, false, GOSTR3413_MODE_MAC, 0, 0, ERR_PACK(91, 101, 13)},
      {"ctr null iv", false, false, true, GOSTR3413_MODE_CTR, 128, 128, ERR_PACK(91, 101, 35)},
      {"ofb null iv", false, false, true, GOSTR3413_MODE_OFB, 128, 128, ERR_PACK(91, 101, 35)},
      {"cbc null iv", false, false, true, GOSTR3413_MODE_CBC, 128, 128, ERR_PACK(91, 101, 35)},
      {"cfb null iv", false, false, true, GOSTR3413_MODE_CFB, 128, 128, ERR_PACK(91, 101, 35)},
  };
  unsigned char key[32] = {}, iv[32] = {};
  for (const auto& c : cases) {
    // ctx is made even for the null-context case, so the streaming check below has an object to
    // call.
    GOSTR3413* ctx = GOSTR3413_new(GOSTR3413_kuznyechik());
    ERR_clear_error();
    EXPECT_EQ(GOSTR3413_init(c.null_ctx ? nullptr : ctx, c.null_key ? nullptr : key, c.null_iv ? nullptr : iv, 1,
                             c.mode, c.s, c.m),
              0)
        << c.name;
    EXPECT_EQ(ERR_get_error(), c.err) << c.name;
    // A context whose initialisation failed does not stream.
    int outlen = -1;
    EXPECT_EQ(ctx->update(ctx, key, 32, iv, &outlen), 0) << c.name;
    EXPECT_EQ(outlen, 0);
    GOSTR3413_free(ctx);
  }
  // ECB and CBC take no segment, so s = 0 suits them.
  GOSTR3413* ctx = GOSTR3413_new(GOSTR3413_magma());
  EXPECT_EQ(GOSTR3413_init(ctx, key, iv, 1, GOSTR3413_MODE_ECB, 0, 0), 1);
  EXPECT_EQ(GOSTR3413_init(ctx, key, iv, 1, GOSTR3413_MODE_CBC, 0, 64), 1);
  // Sizes are stored before the mode is examined.
  EXPECT_EQ(GOSTR3413_init(ctx, key, nullptr, 1, GOSTR3413_MODE_CFB, 32, 128), 0);
  // The fields hold bytes, 32 / 8 = 4 and 128 / 8 = 16, and describe the refused call, not the
  // earlier successful one.
  EXPECT_EQ(ctx->s, 4);
  EXPECT_EQ(ctx->m, 16);
  GOSTR3413_free(ctx);
}

TEST(Gostr3413, UpdateRefusals) {
  unsigned char key[32] = {}, buf[32] = {};
  GOSTR3413* ctx = GOSTR3413_new(GOSTR3413_kuznyechik());
  int outlen = -1;
  ERR_clear_error();
  // The pointer can be called from creation on: before any initialisation it refuses with function
  // code 114, the general update.
  EXPECT_EQ(ctx->update(ctx, buf, 16, buf, &outlen), 0);  // before any initialisation
  EXPECT_EQ(ERR_get_error(), ERR_PACK(91, 114, 14));

  const struct {
    int mode;
    bool enc;
    int func;
  } ops[] = {
      {GOSTR3413_MODE_ECB, true, 102}, {GOSTR3413_MODE_ECB, false, 103}, {GOSTR3413_MODE_CTR, true, 104},
      {GOSTR3413_MODE_CBC, true, 106}, {GOSTR3413_MODE_CBC, false, 107}, {GOSTR3413_MODE_OFB, true, 108},
      {GOSTR3413_MODE_CFB, true, 110}, {GOSTR3413_MODE_CFB, false, 111},
  };
  // The function code reveals which mode and direction init selected behind ctx->update.
  for (const auto& op : ops) {
    ASSERT_EQ(GOSTR3413_init(ctx, key, buf, op.enc, op.mode, 128, 128), 1);
    outlen = -1;
    EXPECT_EQ(ctx->update(ctx, nullptr, 16, buf, &outlen), 0);
    EXPECT_EQ(outlen, 0);
    EXPECT_EQ(ERR_get_error(), ERR_PACK(91, op.func, 35));
    EXPECT_EQ(ctx->update(nullptr, buf, 16, buf, &outlen), 0);
    EXPECT_EQ(ERR_get_error(), ERR_PACK(91, op.func, 35));
    EXPECT_EQ(ctx->update(ctx, buf, 0, buf, &outlen), 0);  // empty input: nothing to do, no error
    EXPECT_EQ(ctx->update(ctx, buf, -3, buf, nullptr), 0);
    // An empty queue proves that neither empty call recorded an error.
    EXPECT_EQ(ERR_get_error(), 0u);
  }

  ASSERT_EQ(GOSTR3413_init(ctx, key, nullptr, 1, GOSTR3413_MODE_MAC, 128, 0), 1);
  outlen = -1;
  // In MAC mode update refuses as well, so message data goes in through GOSTR3413_mac_update
  // instead.
  EXPECT_EQ(ctx->update(ctx, buf, 16, buf, &outlen), 0);
  EXPECT_EQ(outlen, 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(91, 114, 14));
  EXPECT_EQ(GOSTR3413_mac_update(ctx, nullptr, 4), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(91, 112, 35));
  EXPECT_EQ(GOSTR3413_mac_update(nullptr, buf, 4), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(91, 112, 35));
  EXPECT_EQ(GOSTR3413_mac_update(ctx, buf, 0), 0);
  EXPECT_EQ(GOSTR3413_mac_final(ctx, nullptr, &outlen), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(91, 113, 35));
  EXPECT_EQ(GOSTR3413_mac_final(nullptr, buf, &outlen), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(91, 113, 35));
  EXPECT_EQ(ERR_get_error(), 0u);
  // ECB keeps a segment size it never uses; a MAC final on such a context has
  // no MAC length to write and is refused.
  ASSERT_EQ(GOSTR3413_init(ctx, key, nullptr, 1, GOSTR3413_MODE_ECB, -64, 128), 1);
  outlen = -1;
  EXPECT_EQ(GOSTR3413_mac_final(ctx, buf, &outlen), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(91, 113, 14));
  GOSTR3413_free(ctx);
  GOSTR3413_cleanup(nullptr);
  GOSTR3413_free(nullptr);
}

// A stand-in cipher: 4-byte blocks, optional failing key context.
bool fail_new = false;
void* toy_new() { return fail_new ? nullptr : new unsigned char[4]; }
int toy_init(void*, const unsigned char*, int) { return 1; }
// Copies the block unchanged, so the same function serves for both directions.
void toy_block(void*, const unsigned char* in, unsigned char* out) { std::memmove(out, in, 4); }
void toy_free(void* k) { delete[] static_cast<unsigned char*>(k); }
const GOSTR3413_METHOD toy = {32, 4, toy_new, toy_init, toy_block, toy_block, nullptr, toy_free, nullptr, nullptr};

TEST(Gostr3413, NewAndMethodRefusals) {
  ERR_clear_error();
  EXPECT_EQ(GOSTR3413_new(nullptr), nullptr);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(91, 100, 35));
  fail_new = true;
  EXPECT_EQ(GOSTR3413_new(&toy), nullptr);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(91, 100, 12));
  // Reset at once, because the flag is global and the next GOSTR3413_new(&toy) has to succeed.
  fail_new = false;
  // The MAC is defined for 8- and 16-byte blocks only.
  GOSTR3413* ctx = GOSTR3413_new(&toy);
  unsigned char key[32] = {}, mac[16];
  // Initialisation accepts the 4-byte block; the refusal comes only from the final.
  ASSERT_EQ(GOSTR3413_init(ctx, key, nullptr, 1, GOSTR3413_MODE_MAC, 32, 0), 1);
  EXPECT_EQ(GOSTR3413_mac_final(ctx, mac, nullptr), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(91, 113, 14));
  GOSTR3413_free(ctx);
  // A block larger than the context's buffers is refused.
  const GOSTR3413_METHOD wide = {32, 32, nullptr, toy_init, toy_block, toy_block, nullptr, nullptr, nullptr, nullptr};
  ctx = GOSTR3413_new(&wide);
  // wide has no new_ function, yet the context was created: a null one would give reason 35 here,
  // not 13.
  EXPECT_EQ(GOSTR3413_init(ctx, key, nullptr, 1, GOSTR3413_MODE_ECB, 0, 0), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(91, 101, 13));
  GOSTR3413_free(ctx);
}

// Start-up loads the function texts of libraries 90, 91 and 92; their
// reasons are the shared ones.
TEST(Gostr3413, ErrorTexts) {
  const struct {
    int lib, func;
    const char* text;
  } rows[] = {
      {90, 100, "KUZ_new"},           {90, 101, "KUZ_init"},
      {92, 100, "MAGMA_new"},         {92, 101, "MAGMA_init"},
      {91, 100, "GOSTR3413_new"},     {91, 101, "GOSTR3413_init"},
      {91, 105, "GOSTR3413_ctr_decrypt"}, {91, 111, "GOSTR3413_cfb_decrypt"},
      {91, 113, "GOSTR3413_mac_final"}, {91, 114, "GOSTR3413_update"},
      {91, 115, "GOSTR3413_final"},
  };
  for (const auto& r : rows) {
    // Reason 0 is enough, since the text looked up depends on library and function.
    const char* t = ERR_func_error_string(ERR_PACK(r.lib, r.func, 0));
    ASSERT_NE(t, nullptr) << r.text;
    EXPECT_STREQ(t, r.text);
  }
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(91, 101, 13)), "invalid parameter");
}

}  // namespace
}  // namespace vorna
