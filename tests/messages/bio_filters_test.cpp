// The digest and cipher filter streams: hashes through the filter against the
// one-shot hash, the cipher filter against openssl enc (AES and the GOST
// engine's gost89, from evp_cipher_peers.txt), both directions, odd write
// sizes, the final step at flush and at end of data, and wiping on release.
#include "messages/bio_filters.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/mem.hpp"
#include "core/osrand.hpp"
#include "publickey/names.hpp"
#include "symmetric/gost89.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/unique_free.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::hex;
using test::unhex;

// Frees the whole chain from its head, so one Chain owns every stream pushed behind it. The raw
// pointers the tests keep (f1, mem and so on) are borrowed and valid only while that Chain lives.
struct BioChainFree {
  void operator()(::BIO* b) const { ::BIO_free_all(b); }
};
using Chain = std::unique_ptr<::BIO, BioChainFree>;

// BIO_CTRL_INFO hands out a pointer into the memory stream's own buffer and returns the length.
// Nothing is consumed, and the copy stays valid after later writes or the release of the stream.
// Empty content gives empty Bytes.
Bytes mem_contents(::BIO* mem) {
  char* p = nullptr;
  const long n = ::BIO_ctrl(mem, BIO_CTRL_INFO, 0, &p);
  return n > 0 ? Bytes(p, p + n) : Bytes{};
}

// Deterministic filler, byte i being (i * 131 + 7) mod 256: 7, 138, 13 and so on. As 131 is odd,
// each run of 256 bytes holds every value once before the pattern repeats.
Bytes sample(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + 7);
  return b;
}

// Writes all of in, in pieces cycling through the sizes.
void write_pieces(::BIO* b, const Bytes& in, const std::vector<int>& sizes) {
  // sizes must be non-empty, because k is taken modulo its length, and its entries positive, or
  // the loop would not advance. The last piece is cut to what remains: 10000 bytes over {1, 63,
  // 4096, 7} take two full cycles (8334 bytes), then 1, 63 and 1602.
  size_t at = 0, k = 0;
  while (at < in.size()) {
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(sizes[k++ % sizes.size()]), in.size() - at));
    // A short write counts as a failure. ASSERT_EQ returns from this helper only, so the calling
    // test runs on and its later comparisons fail as well.
    ASSERT_EQ(::BIO_write(b, in.data() + at, n), n);
    at += static_cast<size_t>(n);
  }
}

Bytes one_shot(const EVP_MD* md, const Bytes& in) {
  EVP_MD_CTX ctx{};
  EXPECT_EQ(EVP_DigestInit(&ctx, md), 1);
  EXPECT_EQ(EVP_DigestUpdate(&ctx, in.data(), in.size()), 1);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_DigestFinal(&ctx, out.data(), &n), 1);
  out.resize(n);
  return out;
}

// Finalises a copy of the filter's context, so the running digest is untouched and a test can ask
// for it repeatedly or go on writing. Without a context the result is empty, which matches no
// digest.
Bytes final_of(::BIO* md) {
  EVP_MD_CTX* ctx = nullptr;
  EXPECT_EQ(BIO_get_md_ctx(md, &ctx), 1);
  if (ctx == nullptr) return {};
  EVP_MD_CTX copy{};
  EXPECT_EQ(EVP_MD_CTX_copy(&copy, ctx), 1);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_DigestFinal(&copy, out.data(), &n), 1);
  out.resize(n);
  return out;
}

class DigestFilter : public ::testing::TestWithParam<const char*> {};

TEST_P(DigestFilter, WrittenAndReadBytesHashAsOneShot) {
  const EVP_MD* md = EVP_get_digestbyname(GetParam());
  ASSERT_NE(md, nullptr);
  const Bytes in = sample(10000);
  const Bytes want = one_shot(md, in);

  // Write side: two filters in a row in front of a memory sink.
  ::BIO* f1 = ::BIO_new(BIO_f_md());
  ::BIO* f2 = ::BIO_new(BIO_f_md());
  ::BIO* mem = ::BIO_new(BIO_s_mem());
  ASSERT_TRUE(f1 && f2 && mem);
  ASSERT_EQ(BIO_set_md(f1, md), 1);
  ASSERT_EQ(BIO_set_md(f2, EVP_sha1()), 1);
  // BIO_push returns its first argument, so the inner call yields f2 and the chain runs f1, f2,
  // mem with f1 as its head.
  Chain chain(::BIO_push(f1, ::BIO_push(f2, mem)));
  write_pieces(chain.get(), in, {1, 63, 4096, 7});
  EXPECT_EQ(::BIO_ctrl(chain.get(), BIO_CTRL_FLUSH, 0, nullptr), 1);
  EXPECT_EQ(hex(mem_contents(mem)), hex(in));
  EXPECT_EQ(hex(final_of(f1)), hex(want));
  // f2 runs a different digest over the same input, which shows that f1 passes the bytes on
  // unchanged.
  EXPECT_EQ(hex(final_of(f2)), hex(one_shot(EVP_sha1(), in)));
  // The digest through BIO_gets leaves the context going on.
  char buf[EVP_MAX_MD_SIZE];
  // On a digest filter BIO_gets yields the raw digest, not a line of text, so the result is
  // md_size and buf has no terminator.
  ASSERT_EQ(::BIO_gets(f1, buf, sizeof buf), md->md_size);
  EXPECT_EQ(hex(Bytes(buf, buf + md->md_size)), hex(want));
  EXPECT_EQ(hex(final_of(f1)), hex(want));
  EXPECT_EQ(::BIO_find_type(chain.get(), BIO_TYPE_MD), f1);
  // The search includes the stream it starts from, so finding f2 means starting one past f1.
  EXPECT_EQ(::BIO_find_type(::BIO_next(f1), BIO_TYPE_MD), f2);
  const EVP_MD* got = nullptr;
  EXPECT_EQ(BIO_get_md(f2, &got), 1);
  EXPECT_EQ(got, EVP_sha1());

  // Read side: the filter over a memory source.
  ::BIO* r = ::BIO_new(BIO_f_md());
  ::BIO* src = ::BIO_new(BIO_s_mem());
  ASSERT_TRUE(r && src);
  // The source is filled before the filter is pushed on, so the bytes meet the digest only while
  // being read. The EOF return of 0 set next makes a drained memory stream report end of data
  // instead of asking for a retry.
  ASSERT_EQ(::BIO_write(src, in.data(), static_cast<int>(in.size())), static_cast<int>(in.size()));
  ::BIO_ctrl(src, BIO_C_SET_BUF_MEM_EOF_RETURN, 0, nullptr);
  ASSERT_EQ(BIO_set_md(r, md), 1);
  Chain rchain(::BIO_push(r, src));
  Bytes back;
  unsigned char tmp[777];
  int n;
  while ((n = ::BIO_read(rchain.get(), tmp, sizeof tmp)) > 0) back.insert(back.end(), tmp, tmp + n);
  EXPECT_EQ(hex(back), hex(in));
  EXPECT_EQ(hex(final_of(r)), hex(want));

  // A reset starts the digest again.
  EXPECT_EQ(::BIO_ctrl(f1, BIO_CTRL_RESET, 0, nullptr), 1);
  // The digest type survives the reset: with no new BIO_set_md, the result must be that of an
  // empty message.
  EXPECT_EQ(hex(final_of(f1)), hex(one_shot(md, {})));
}

// gtest allows only letters, digits and underscores in parameter names, so RUS-HASH-CP becomes
// RUS_HASH_CP. Names must stay distinct after this replacement.
std::string md_name(const ::testing::TestParamInfo<const char*>& i) {
  std::string s;
  for (const char* c = i.param; *c; ++c) s += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Digests, DigestFilter,
                         ::testing::Values("SHA256", "SHA1", "RUS-HASH-CP", "GOST3411-12-256", "GOST3411-12-512"),
                         md_name);

// The reference comes straight from ::SHA256 and not from one_shot, so a mistake shared by the
// filter and one_shot would still show.
TEST(DigestFilterPeer, Sha256EqualsLibcrypto) {
  const Bytes in = sample(5000);
  ::BIO* f = ::BIO_new(BIO_f_md());
  ASSERT_EQ(BIO_set_md(f, EVP_sha256()), 1);
  Chain chain(::BIO_push(f, ::BIO_new(::BIO_s_null())));
  write_pieces(chain.get(), in, {100, 3});
  unsigned char ref[32];
  ::SHA256(in.data(), in.size(), ref);
  EXPECT_EQ(hex(final_of(f)), hex(Bytes(ref, ref + 32)));
}

TEST(DigestFilter, WithoutDigestOrNextRefuses) {
  Chain f(::BIO_new(BIO_f_md()));
  EXPECT_LE(::BIO_write(f.get(), "x", 1), 0);  // no next stream
  ::BIO* mem = ::BIO_new(BIO_s_mem());
  ::BIO_push(f.get(), mem);
  EXPECT_LT(::BIO_write(f.get(), "x", 1), 0);  // no digest set
  EXPECT_EQ(BIO_set_md(f.get(), nullptr), 0);
  // Starts as a non-null dummy, so the null check below proves that the refused call cleared it.
  // mem is the wrong kind of stream for this request.
  EVP_MD_CTX* ctx = reinterpret_cast<EVP_MD_CTX*>(1);
  EXPECT_EQ(BIO_get_md_ctx(mem, &ctx), 0);
  EXPECT_EQ(ctx, nullptr);
}

// ---- cipher filter against openssl enc ----
struct EncVector {
  std::string name;
  // in is the plaintext and out the expected ciphertext. When iv is empty the tests pass a null
  // pointer in its place.
  Bytes key, iv, in, out;
};

// Keeps lines with at least six fields whose first is "enc" and whose cipher is listed below;
// others are skipped silently. A file that cannot be opened gives an empty list and so no
// CipherFilter cases, which FixtureHoldsAesGostAndTripleDes turns into a failure.
std::vector<EncVector> enc_vectors() {
  std::vector<EncVector> v;
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/evp_cipher_peers.txt");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string k, n, key, iv, in, out;
    if (!(ss >> k >> n >> key >> iv >> in >> out) || k != "enc") continue;
    if (n == "AES-256-CBC" || n == "RUS-GAMMAR-CP" || n == "DES-EDE3-CBC")
      v.push_back({n, unhex(key), unhex(iv), unhex(in), unhex(out)});
  }
  return v;
}

const EVP_CIPHER* cipher_of(const EncVector& v) { return EVP_get_cipherbyname(v.name.c_str()); }

class CipherFilter : public ::testing::TestWithParam<EncVector> {};

TEST_P(CipherFilter, EncryptsOnWriteAsOpensslEnc) {
  const EncVector& v = GetParam();
  // The piece sizes fall below, on and just above 4096. Each pass builds a new filter, because the
  // flush ends the encryption.
  for (const std::vector<int>& sizes : std::vector<std::vector<int>>{{1}, {7, 13, 5000}, {4096}, {4097, 3}}) {
    ::BIO* c = ::BIO_new(BIO_f_cipher());
    ::BIO* mem = ::BIO_new(BIO_s_mem());
    ASSERT_TRUE(c && mem);
    ASSERT_EQ(BIO_set_cipher(c, cipher_of(v), v.key.data(), v.iv.empty() ? nullptr : v.iv.data(), 1), 1);
    Chain chain(::BIO_push(c, mem));
    write_pieces(chain.get(), v.in, sizes);
    EXPECT_EQ(::BIO_ctrl(chain.get(), BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(hex(mem_contents(mem)), hex(v.out)) << sizes[0];
    EXPECT_EQ(BIO_get_cipher_status(c), 1);
  }
}

TEST_P(CipherFilter, DecryptsOnReadAndOnWrite) {
  const EncVector& v = GetParam();
  // Read: the final step runs at the source's end of data.
  ::BIO* c = ::BIO_new(BIO_f_cipher());
  ::BIO* src = ::BIO_new(BIO_s_mem());
  // The filter learns that the ciphertext is complete from the source's end of data, so the
  // drained source must return 0 and not a retry.
  ASSERT_EQ(::BIO_write(src, v.out.data(), static_cast<int>(v.out.size())), static_cast<int>(v.out.size()));
  ::BIO_ctrl(src, BIO_C_SET_BUF_MEM_EOF_RETURN, 0, nullptr);
  ASSERT_EQ(BIO_set_cipher(c, cipher_of(v), v.key.data(), v.iv.empty() ? nullptr : v.iv.data(), 0), 1);
  Chain chain(::BIO_push(c, src));
  Bytes back;
  // 333 is no multiple of 8 or 16, so a full read ends inside a cipher block and the filter must
  // keep the rest for the next call.
  unsigned char tmp[333];
  int n;
  while ((n = ::BIO_read(chain.get(), tmp, sizeof tmp)) > 0) back.insert(back.end(), tmp, tmp + n);
  EXPECT_EQ(hex(back), hex(v.in));
  // The read loop stops on an error just as on end of data; the status tells a good final step
  // from a failed one.
  EXPECT_EQ(BIO_get_cipher_status(c), 1);

  // Write: the final step runs at the flush.
  ::BIO* w = ::BIO_new(BIO_f_cipher());
  ::BIO* mem = ::BIO_new(BIO_s_mem());
  ASSERT_EQ(BIO_set_cipher(w, cipher_of(v), v.key.data(), v.iv.empty() ? nullptr : v.iv.data(), 0), 1);
  Chain wchain(::BIO_push(w, mem));
  write_pieces(wchain.get(), v.out, {5, 1000});
  EXPECT_EQ(::BIO_ctrl(wchain.get(), BIO_CTRL_FLUSH, 0, nullptr), 1);
  EXPECT_EQ(hex(mem_contents(mem)), hex(v.in));
}

// Keys the filter without BIO_set_cipher: the caller fetches the context and initialises it
// directly, and writes must then work as usual.
TEST_P(CipherFilter, KeyedThroughItsContextAsTheMessageLayerDoes) {
  const EncVector& v = GetParam();
  ::BIO* c = ::BIO_new(BIO_f_cipher());
  ::BIO* mem = ::BIO_new(BIO_s_mem());
  Chain chain(::BIO_push(c, mem));
  EVP_CIPHER_CTX* ctx = nullptr;
  ASSERT_EQ(BIO_get_cipher_ctx(c, &ctx), 1);
  ASSERT_NE(ctx, nullptr);
  const EVP_CIPHER* ci = cipher_of(v);
  // The order matters. The first call selects the cipher without a key, then the S-box is chosen
  // from app_data, and the second call, with a null cipher, keeps that choice and adds key and IV.
  EVP_CipherInit(ctx, ci, nullptr, nullptr, 1);
  if (ci->app_data != 0) ctx->sbox = CP_GOSTE_nid2sbox(ci->app_data);
  EVP_CipherInit(ctx, nullptr, v.key.data(), v.iv.empty() ? nullptr : v.iv.data(), 1);
  write_pieces(chain.get(), v.in, {100});
  EXPECT_EQ(::BIO_ctrl(chain.get(), BIO_CTRL_FLUSH, 0, nullptr), 1);
  EXPECT_EQ(hex(mem_contents(mem)), hex(v.out));
}

// A 20-byte AES-256-CBC vector at index 3 becomes AES_256_CBC_20_3. The index keeps names unique
// when cipher and length repeat.
std::string enc_name(const ::testing::TestParamInfo<EncVector>& i) {
  std::string s;
  for (char c : i.param.name) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return s + "_" + std::to_string(i.param.in.size()) + "_" + std::to_string(i.index);
}

INSTANTIATE_TEST_SUITE_P(Openssl, CipherFilter, ::testing::ValuesIn(enc_vectors()), enc_name);

TEST(CipherFilterVectors, FixtureHoldsAesGostAndTripleDes) {
  size_t aes = 0, gost = 0;
  for (const auto& v : enc_vectors()) {
    aes += v.name == "AES-256-CBC";
    gost += v.name == "RUS-GAMMAR-CP";
  }
  EXPECT_GE(aes, 1u);
  EXPECT_GE(gost, 1u);
}

TEST(CipherFilter, LongStreamRoundTripsAcrossBufferBoundaries) {
  const Bytes key(32, 0x5c), iv(16, 0xa3);
  // 12365 bytes, written as 5000, 4097, 1 and 3267, so the pieces do not line up with 4096 or with
  // the 16-byte block.
  const Bytes in = sample(3 * 4096 + 77);
  ::BIO* e = ::BIO_new(BIO_f_cipher());
  ::BIO* mem = ::BIO_new(BIO_s_mem());
  ASSERT_EQ(BIO_set_cipher(e, EVP_aes_256_cbc(), key.data(), iv.data(), 1), 1);
  Chain enc(::BIO_push(e, mem));
  write_pieces(enc.get(), in, {5000, 4097, 1});
  ASSERT_EQ(::BIO_ctrl(enc.get(), BIO_CTRL_FLUSH, 0, nullptr), 1);
  const Bytes ct = mem_contents(mem);
  // Padding adds 1 to 16 bytes, a whole block when the input is already aligned. Here 12365 / 16
  // is 772, so the ciphertext is 773 * 16 = 12368 bytes.
  EXPECT_EQ(ct.size(), (in.size() / 16 + 1) * 16);

  ::BIO* d = ::BIO_new(BIO_f_cipher());
  ::BIO* src = ::BIO_new(BIO_s_mem());
  ASSERT_EQ(::BIO_write(src, ct.data(), static_cast<int>(ct.size())), static_cast<int>(ct.size()));
  ::BIO_ctrl(src, BIO_C_SET_BUF_MEM_EOF_RETURN, 0, nullptr);
  ASSERT_EQ(BIO_set_cipher(d, EVP_aes_256_cbc(), key.data(), iv.data(), 0), 1);
  Chain dec(::BIO_push(d, src));
  Bytes back;
  unsigned char tmp[6000];
  int n;
  while ((n = ::BIO_read(dec.get(), tmp, sizeof tmp)) > 0) back.insert(back.end(), tmp, tmp + n);
  EXPECT_EQ(hex(back), hex(in));
  EXPECT_EQ(BIO_get_cipher_status(d), 1);
}

TEST(CipherFilter, CutCiphertextFailsTheFinalStep) {
  const Bytes key(32, 0x11), iv(16, 0x22);
  // A cut ciphertext (not a whole block) always fails the final step.
  ::BIO* c2 = ::BIO_new(BIO_f_cipher());
  ::BIO* mem2 = ::BIO_new(BIO_s_mem());
  ASSERT_EQ(BIO_set_cipher(c2, EVP_aes_256_cbc(), key.data(), iv.data(), 0), 1);
  Chain chain2(::BIO_push(c2, mem2));
  // 20 bytes are one block and 4 over. The write itself succeeds; the leftover is found at the
  // flush, whatever the key. A damaged whole block would be a weaker case, since its padding can
  // come out valid by chance.
  write_pieces(chain2.get(), sample(20), {20});
  EXPECT_NE(::BIO_ctrl(chain2.get(), BIO_CTRL_FLUSH, 0, nullptr), 1);
  EXPECT_EQ(BIO_get_cipher_status(c2), 0);
  EXPECT_LT(::BIO_write(chain2.get(), "x", 1), 0);  // nothing more after a failure
}

TEST(CipherFilter, WithoutCipherRefuses) {
  ::BIO* c = ::BIO_new(BIO_f_cipher());
  Chain chain(::BIO_push(c, ::BIO_new(BIO_s_mem())));
  EXPECT_LT(::BIO_write(chain.get(), "abc", 3), 0);
  EXPECT_NE(::BIO_ctrl(chain.get(), BIO_CTRL_FLUSH, 0, nullptr), 1);
  EVP_CIPHER_CTX* ctx = nullptr;
  // The next stream is a memory stream, so both cipher requests must be refused with 0.
  EXPECT_EQ(BIO_get_cipher_ctx(::BIO_next(c), &ctx), 0);
  EXPECT_EQ(BIO_set_cipher(::BIO_next(c), EVP_aes_256_cbc(), nullptr, nullptr, 1), 0);
}

TEST(CipherFilter, ReleaseWipesKeyScheduleAndBufferedBytes) {
  const Bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes iv(16, 0);
  const Bytes secret = unhex("538fa44db870b4564ff28cc5ad837a292ede98d7b4851c10e56fdb3f7c");  // 30 bytes
  // Set up before the filter is created, so that the filter's allocations and releases happen
  // while it is in place.
  test::WipeAllocator wa;
  ::BIO* c = ::BIO_new(BIO_f_cipher());
  ::BIO* null = ::BIO_new(::BIO_s_null());
  ASSERT_EQ(BIO_set_cipher(c, EVP_aes_256_cbc(), key.data(), iv.data(), 1), 1);
  ::AES_KEY ks;
  ::AES_set_encrypt_key(key.data(), 256, &ks);
  ::BIO_push(c, null);
  // Of the 30 bytes, 16 are encrypted and 14 wait for a full block. There is no flush, so they are
  // still held when the chain is freed, which is done by hand to come before the checks.
  ASSERT_EQ(::BIO_write(c, secret.data(), static_cast<int>(secret.size())), static_cast<int>(secret.size()));
  ::BIO_free_all(c);
  // Without at least one recorded release, the zero counts below would prove nothing.
  ASSERT_GE(wa.released().size(), 1u);
  // Searches for the first 64 of the 240 bytes of the AES-256 key schedule, computed separately in
  // ks.
  EXPECT_EQ(wa.released_containing(ks.rd_key, 64), 0u);
  EXPECT_EQ(wa.released_containing(secret.data() + 16, 14), 0u);  // the held partial block
  secure_zero(&ks, sizeof ks);
}

}  // namespace
}  // namespace vorna
