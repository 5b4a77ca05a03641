// Interoperability with Debian's GOST engine and its gostprov provider over
// random keys, IVs and messages, through the openssl command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "symmetric/gostr3413.hpp"
#include "symmetric/kuznyechik.hpp"
#include "symmetric/magma.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::hex;

using test::have_gost_engine;
using test::have_gost_provider;

// Runs `openssl <args> -in <file holding input>` and returns its standard output.
Bytes openssl(const std::string& args, const Bytes& input, const std::string& tail = "") {
  // mkstemp writes the chosen name over the X's, so path has to be a writable array.
  char path[] = "/tmp/vorna_gostr3413_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (!input.empty()) {
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  close(fd);
  // The parts are joined unquoted for the shell, so callers pass plain words and hex only. tail
  // comes after -in because the mac command takes the MAC name as its last argument.
  std::string cmd = "openssl " + args + " -in " + path + " " + tail + " 2>/dev/null";
  Bytes out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    unsigned char buf[4096];
    size_t r;
    while ((r = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + r);
    // A non-zero exit status fails the test here, so a command the peer rejects is not taken for
    // empty output.
    EXPECT_EQ(pclose(p), 0) << cmd;
  }
  unlink(path);
  return out;
}

// The fixed seeds of the callers and the generator's standard output sequence give the same bytes
// on every run.
Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// Runs the whole message through the library in one call, with s and m in bits. A MAC has its own
// update and final functions, while the other modes deliver everything from ctx->update, so block
// modes need whole blocks here: there is no final call to flush a remainder.
Bytes ours(const GOSTR3413_METHOD* meth, int mode, bool enc, const Bytes& key, const Bytes& iv, int s, int m,
           const Bytes& in) {
  GOSTR3413* ctx = GOSTR3413_new(meth);
  EXPECT_EQ(GOSTR3413_init(ctx, key.data(), iv.empty() ? nullptr : iv.data(), enc, mode, s, m), 1);
  // The 16 spare bytes hold the MAC, which is written even for an empty message.
  Bytes out(in.size() + 16);
  int outlen = 0;
  if (mode == GOSTR3413_MODE_MAC) {
    if (!in.empty()) GOSTR3413_mac_update(ctx, in.data(), static_cast<int>(in.size()));
    GOSTR3413_mac_final(ctx, out.data(), &outlen);
  } else if (!in.empty()) {
    EXPECT_EQ(ctx->update(ctx, in.data(), static_cast<int>(in.size()), out.data(), &outlen),
              static_cast<int>(in.size()));
  }
  GOSTR3413_free(ctx);
  out.resize(outlen);
  return out;
}

struct EngineCase {
  const char* name;
  const char* cipher;  // openssl enc cipher
  bool kuz;
  int mode;
  int iv_len;      // bytes given to -iv
  bool blocks;     // lengths are whole blocks (-nopad)
};

// Counter mode takes half a block as its IV, 8 bytes for Kuznyechik and 4 for Magma; 0 leaves out
// the -iv option.
const EngineCase kEngineCases[] = {
    {"kuz_ecb", "kuznyechik-ecb", true, GOSTR3413_MODE_ECB, 0, true},
    {"kuz_cbc", "kuznyechik-cbc", true, GOSTR3413_MODE_CBC, 16, true},
    {"kuz_ofb", "kuznyechik-ofb", true, GOSTR3413_MODE_OFB, 16, false},
    {"kuz_cfb", "kuznyechik-cfb", true, GOSTR3413_MODE_CFB, 16, false},
    {"kuz_ctr", "kuznyechik-ctr", true, GOSTR3413_MODE_CTR, 8, false},
    {"magma_cbc", "magma-cbc", false, GOSTR3413_MODE_CBC, 8, true},
    {"magma_ctr", "magma-ctr", false, GOSTR3413_MODE_CTR, 4, false},
};

// Test lists show the case name instead of the record's raw bytes.
void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

class EngineModes : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineModes, RandomMessagesBothWays) {
  if (!have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const EngineCase& c = GetParam();
  const int n = c.kuz ? 16 : 8;
  // Mode and block size enter the seed, so a case gets the same data whether it runs alone or with
  // the others.
  std::mt19937 rng(0x5eed0000u + c.mode * 7 + n);
  for (size_t len : {1, 7, 8, 15, 16, 17, 33, 255, 1000, 4099}) {
    // Goes to the next multiple above len: with n = 8, 7 becomes 8 and 8 becomes 16.
    if (c.blocks) len = (len / n + 1) * n;
    Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, c.iv_len), msg = random_bytes(rng, len);
    std::string args = std::string("enc -engine gost -") + c.cipher + " -K " + hex(key) + (c.blocks ? " -nopad" : "") +
                       (c.iv_len ? " -iv " + hex(iv) : "");
    const GOSTR3413_METHOD* meth = c.kuz ? GOSTR3413_kuznyechik() : GOSTR3413_magma();
    Bytes enc = openssl(args, msg);
    EXPECT_EQ(hex(ours(meth, c.mode, true, key, iv, n * 8, n * 8, msg)), hex(enc)) << c.name << " len " << len;
    // The random message serves as the ciphertext. Without padding, any input of an allowed length
    // decrypts, so decryption is tested apart from encryption.
    Bytes dec = openssl(args + " -d", msg);
    EXPECT_EQ(hex(ours(meth, c.mode, false, key, iv, n * 8, n * 8, msg)), hex(dec)) << c.name << " len " << len;
  }
}

INSTANTIATE_TEST_SUITE_P(Gost, EngineModes, ::testing::ValuesIn(kEngineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The engine has no Magma ECB: CBC with a zero IV over one block is the same.
TEST(EngineModes, MagmaEcbBlocks) {
  if (!have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  std::mt19937 rng(0x6d61676d);
  for (int i = 0; i < 4; ++i) {
    Bytes key = random_bytes(rng, 32), block = random_bytes(rng, 8);
    // The first block is XORed with the zero IV and so unchanged; a second block would be XORed
    // with ciphertext and differ from ECB.
    std::string args = "enc -engine gost -magma-cbc -nopad -iv 0000000000000000 -K " + hex(key);
    EXPECT_EQ(hex(ours(GOSTR3413_magma(), GOSTR3413_MODE_ECB, true, key, {}, 64, 64, block)),
              hex(openssl(args, block)));
    EXPECT_EQ(hex(ours(GOSTR3413_magma(), GOSTR3413_MODE_ECB, false, key, {}, 64, 64, block)),
              hex(openssl(args + " -d", block)));
  }
}

// Both MACs against the provider, for full and shortened MACs and for lengths
// around the block boundaries, the empty message included.
TEST(EngineMac, RandomMessages) {
  if (!have_gost_provider()) VORNA_PEER_MISSING("gostprov provider");
  std::mt19937 rng(0x6d6163);
  for (bool kuz : {true, false}) {
    const int n = kuz ? 16 : 8;
    for (size_t len : {size_t{0}, size_t{1}, size_t(n - 1), size_t(n), size_t(n + 1), size_t(2 * n), size_t(100), size_t(1027)}) {
      // size goes to the peer in bytes and to our side in bits, as s: for a half-length Magma MAC,
      // 4 and 32.
      for (int size : {n, n / 2}) {
        Bytes key = random_bytes(rng, 32), msg = random_bytes(rng, len);
        std::string args =
            "mac -provider gostprov -provider default -macopt hexkey:" + hex(key) + " -macopt size:" + std::to_string(size);
        Bytes text = openssl(args, msg, kuz ? "kuznyechik-mac" : "magma-mac");
        std::string peer(text.begin(), text.end());
        while (!peer.empty() && (peer.back() == '\n' || peer.back() == '\r')) peer.pop_back();
        // std::tolower is undefined for negative values, hence the step through unsigned char.
        for (auto& ch : peer) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(hex(ours(kuz ? GOSTR3413_kuznyechik() : GOSTR3413_magma(), GOSTR3413_MODE_MAC, true, key, {},
                           size * 8, 0, msg)),
                  peer)
            << (kuz ? "kuznyechik" : "magma") << " len " << len << " size " << size;
      }
    }
  }
}

}  // namespace
}  // namespace vorna
