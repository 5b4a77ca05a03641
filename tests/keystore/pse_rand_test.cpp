// The PSE's random-state seal and the generator bring-up from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/rand.hpp"
#include "keystore/pse_rand.hpp"
#include "keystore/pse_record.hpp"
#include "symmetric/rand_gamma.hpp"
#include "symmetric/rand_methods.hpp"
#include "tests/keystore/pse_fixture.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::hex;

// Runs a shell command over `in` and returns its standard output, or an empty
// vector when it fails.
Bytes run_tool(const std::string& cmd, const Bytes& in) {
  char dir[] = "/tmp/vorna_engine_XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  std::string din = std::string(dir) + "/in", dout = std::string(dir) + "/out";
  FILE* f = std::fopen(din.c_str(), "wb");
  if (f == nullptr) return {};
  std::fwrite(in.data(), 1, in.size(), f);
  std::fclose(f);
  Bytes out;
  if (std::system((cmd + " < " + din + " > " + dout + " 2>/dev/null").c_str()) == 0) {
    std::ifstream r(dout, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(r), {});
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
  return out;
}

int busy_gatherer(RAND_ENTROPY* r, int, RAND_KEY_CB, void*, RAND_ENTROPY_UPDATE update) {
  for (int i = 0; i < 100000; i++)
    if (update(r)) return 1;
  return 0;
}

class PseRand : public test::PseTest {
 protected:
  void SetUp() override {
    test::PseTest::SetUp();
    PSE_rand_close();
    RAND_set_entropy_gathering_cb(busy_gatherer);
    ERR_clear_error();
  }
  void TearDown() override {
    PSE_rand_close();
    RAND_set_entropy_gathering_cb(nullptr);
    test::PseTest::TearDown();
  }
};

TEST_F(PseRand, BringUpFromTheStoredState) {
  Bytes blob = fx_["blob"];
  int len = -1;
  ASSERT_EQ(PSE_pseudo_rand_init(pse_, blob.data(), &len, nullptr, nullptr), 1);
  EXPECT_EQ(len, 36);
  EXPECT_EQ(RAND_get_rand_method(), RAND_gamma());
  EXPECT_EQ(PSE_get_hwrand_type(), 0);
  Bytes next = open(blob);
  ASSERT_EQ(next.size(), 32u);
  EXPECT_NE(next, fx_["state"]);

  // While a generator runs a bring-up changes nothing.
  Bytes copy = blob;
  EXPECT_EQ(PSE_pseudo_rand_init(pse_, blob.data(), &len, nullptr, nullptr), 1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(blob, copy);

  // The rewritten state brings the next start up and is replaced again.
  PSE_rand_close();
  EXPECT_EQ(RAND_get_rand_method(), nullptr);
  ASSERT_EQ(PSE_pseudo_rand_init(pse_, blob.data(), &len, nullptr, nullptr), 1);
  Bytes third = open(blob);
  ASSERT_EQ(third.size(), 32u);
  EXPECT_NE(third, next);
}

TEST_F(PseRand, TwoStartsFromOneStateDrawDifferentStreams) {
  Bytes out[2], blobs[2];
  for (int i = 0; i < 2; i++) {
    blobs[i] = fx_["blob"];
    int len = 0;
    ASSERT_EQ(PSE_pseudo_rand_init(pse_, blobs[i].data(), &len, nullptr, nullptr), 1);
    out[i].resize(64);
    ASSERT_TRUE(rand_fill(out[i].data(), 64));
    PSE_rand_close();
  }
  EXPECT_NE(out[0], out[1]);
  EXPECT_NE(blobs[0], blobs[1]);
}

// A state written by a bring-up opens with the GOST engine: simple substitution
// of the first 32 bytes under the key-encryption key, then the 32-bit MAC.
TEST_F(PseRand, WrittenStateOpensWithTheEngine) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  Bytes blob = fx_["blob"];
  int len = 0;
  ASSERT_EQ(PSE_pseudo_rand_init(pse_, blob.data(), &len, nullptr, nullptr), 1);
  ASSERT_EQ(len, 36);
  const std::string k = hex(fx_["kek"]);
  const std::string env = "CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet ";
  Bytes state;
  for (int i = 0; i < 4; i++) {
    Bytes block = run_tool(env + "openssl enc -engine gost -d -gost89-cbc -nopad -iv 0000000000000000 -K " + k,
                           Bytes(blob.begin() + 8 * i, blob.begin() + 8 * i + 8));
    ASSERT_EQ(block.size(), 8u);
    state.insert(state.end(), block.begin(), block.end());
  }
  EXPECT_EQ(state, open(blob));
  Bytes mac = run_tool(env + "openssl dgst -engine gost -mac gost-mac -macopt hexkey:" + k + " -binary", state);
  EXPECT_EQ(mac, Bytes(blob.begin() + 32, blob.end()));
}

// The seed taken from a stored state carries 32 fresh bytes of the operating
// system's random source beside the state.
Bytes seen_seed;
int recording_seed(void* buf, int num) {
  seen_seed.assign(static_cast<unsigned char*>(buf), static_cast<unsigned char*>(buf) + num);
  std::memset(buf, 0x77, static_cast<size_t>(num));
  return 1;
}
const RAND_METHOD recording_meth = {recording_seed, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

TEST_F(PseRand, StoredStateIsMixedWithFreshRandomness) {
  RAND_set_rand_method(&recording_meth);
  Bytes seeds[2];
  for (Bytes& s : seeds) {
    Bytes state = fx_["state"];
    ASSERT_EQ(PSE_rand_seed_stored_state(state.data()), 1);
    EXPECT_EQ(state, Bytes(32, 0x77));  // the generator's output is the next state
    s = seen_seed;
    ASSERT_EQ(s.size(), 64u);
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 32), fx_["state"]);
  }
  EXPECT_NE(seeds[0], seeds[1]);
  RAND_set_rand_method(nullptr);
}

TEST_F(PseRand, FallbackToGatheringWhenTheStateIsBad) {
  Bytes blob = fx_["blob"];
  blob[7] ^= 0x80;
  int len = 0;
  ASSERT_EQ(PSE_pseudo_rand_init(pse_, blob.data(), &len, nullptr, nullptr), 1);
  EXPECT_EQ(len, 36);
  EXPECT_EQ(ERR_peek_error(), 0UL);  // the failed read left nothing queued
  Bytes state = open(blob);
  EXPECT_EQ(state.size(), 32u);
  PSE_rand_close();

  // No blob at all: gathering, and no new blob asked for.
  ASSERT_EQ(PSE_pseudo_rand_init(pse_, nullptr, &len, nullptr, nullptr), 1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(PSE_rand_inited(), 1);
}

TEST_F(PseRand, FailedBringUpLeavesNoGenerator) {
  // The built-in gatherer without a key callback fails at once.
  RAND_set_entropy_gathering_cb(nullptr);
  int len = 5;
  EXPECT_EQ(PSE_pseudo_rand_init(pse_, nullptr, &len, nullptr, nullptr), 0);
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(ERR_check_error(74, 114, 74));
  EXPECT_EQ(RAND_get_rand_method(), nullptr);
  EXPECT_EQ(PSE_rand_inited(), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NO_RANDOM);
}

TEST_F(PseRand, PseudoGeneratorIsReplaced) {
  RAND_set_rand_method(RAND_crand());
  EXPECT_EQ(PSE_rand_inited(), 0);
  Bytes blob = fx_["blob"];
  int len = 0;
  ASSERT_EQ(PSE_pseudo_rand_init(pse_, blob.data(), &len, nullptr, nullptr), 1);
  EXPECT_EQ(RAND_get_rand_method(), RAND_gamma());
}

TEST_F(PseRand, SaveState) {
  Bytes blob(36);
  EXPECT_EQ(PSE_rand_save_state(pse_, blob.data()), 0);  // no generator
  EXPECT_TRUE(ERR_check_error(74, 115, 74));
  ASSERT_EQ(PSE_pseudo_rand_init(pse_, nullptr, nullptr, nullptr, nullptr), 1);
  Bytes saved[2] = {Bytes(36), Bytes(36)};
  for (Bytes& s : saved) {
    ASSERT_EQ(PSE_rand_save_state(pse_, s.data()), 1);
    EXPECT_EQ(open(s).size(), 32u);
  }
  EXPECT_NE(saved[0], saved[1]);
  ERR_clear_error();
  EXPECT_EQ(PSE_rand_save_state(nullptr, blob.data()), 0);
  EXPECT_EQ(PSE_rand_save_state(pse_, nullptr), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 115, 74));
}

}  // namespace
}  // namespace vorna
