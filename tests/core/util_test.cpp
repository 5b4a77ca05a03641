/*
 * Checks the toolkit's helper functions by comparing exact result bytes, return values and error
 * queue entries. Known answers come from fixed tables; where libcrypto has a counterpart, its
 * global functions, called with a leading ::, give the expected result for the same input. Many
 * failure checks drain the queue and compare whole entries, so the queue must be empty before the
 * call under test. The fixture clears it around each test, and loops over failing inputs clear it
 * again per case. Buffers returned by the toolkit belong to the test, which frees them.
 */
#include "core/util.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/bio.hpp"
#include "core/rand.hpp"
#include "tests/core/queue_entries.hpp"

namespace vorna {

namespace {

// Clearing on both sides keeps an entry left by one test out of the next one's comparisons, also
// when a failed ASSERT leaves a test early.
class Util : public ::testing::Test {
 protected:
  void SetUp() override { CADB_clear_error(); }
  void TearDown() override { CADB_clear_error(); }
};

// Goes by length, so zero bytes inside the data are compared too. A null buffer becomes a visible
// text, which turns a failed call into a readable mismatch instead of a crash.
std::string bytes(const BUFFER* b) {
  return b == nullptr ? "<null>" : std::string(reinterpret_cast<const char*>(b->data), b->length);
}

// The content octets without tag and length, which is how libcrypto stores them.
std::string bytes_of(const ::ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(s)), ::ASN1_STRING_length(s));
}

// The generator is taken by reference, so successive calls continue one sequence. Callers seed it
// with a constant, which makes a failure repeatable.
std::vector<unsigned char> random_bytes(std::mt19937& rng, int n) {
  std::vector<unsigned char> v(n);
  for (auto& c : v) c = static_cast<unsigned char>(rng());
  return v;
}

}  // namespace

// The encoder is passed as a generic function pointer, so the same call could serve other types;
// libcrypto's direct encoding is the reference.
TEST_F(Util, X2der) {
  ::ASN1_INTEGER* ai = ::ASN1_INTEGER_new();
  ::ASN1_INTEGER_set(ai, 0x12345);
  // Starting from null makes i2d allocate the output and store its address here; OPENSSL_free
  // releases it below.
  unsigned char* want = nullptr;
  int n = ::i2d_ASN1_INTEGER(ai, &want);
  BUFFER* b = x2der(ai, reinterpret_cast<::i2d_of_void*>(::i2d_ASN1_INTEGER));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(bytes(b), std::string(reinterpret_cast<char*>(want), n));
  // Tag 02, length 03, then 0x12345 in three bytes: 01 23 45.
  EXPECT_EQ(bytes(b), std::string("\x02\x03\x01\x23\x45", 5));
  BUFFER_free(b);
  ::OPENSSL_free(want);
  ::ASN1_INTEGER_free(ai);
  // A null object gives null and exactly one queue entry.
  EXPECT_EQ(x2der(nullptr, reinterpret_cast<::i2d_of_void*>(::i2d_ASN1_INTEGER)), nullptr);
  EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{66, 107, 66, "n_utils", 528}}));
}

// The password has a zero byte inside, which separates the two callbacks. The first copies
// "ab\0cd" as it is; the other copies as far as the zero and fills up with zeros, yet both return
// 5. With room for 3, both cut the result to 3 bytes.
TEST_F(Util, PasswordCallbacks) {
  BUFFER* pw = BUFFER_fill("ab\0cd", 5);
  struct {
    int size;
    std::string exact, text;
    int ret;
  } cases[] = {
      {10, std::string("ab\0cd", 5), std::string("ab\0\0\0", 5), 5},
      {3, std::string("ab\0", 3), std::string("ab\0", 3), 3},
      {0, "", "", 0},
  };
  for (auto& c : cases) {
    char area[16];
    // The filler shows how far a callback writes.
    std::memset(area, 'x', sizeof area);
    EXPECT_EQ(CADB_userdata_passwd_cb(area, c.size, 0, pw), c.ret);
    EXPECT_EQ(std::string(area, c.ret), c.exact);
    // No terminator follows the copied bytes: after a return of 5, area[5] still holds the filler.
    EXPECT_EQ(area[c.ret], 'x');
    std::memset(area, 'x', sizeof area);
    EXPECT_EQ(CADB_userdata_passwd_cb_buggy(area, c.size, 1, pw), c.ret);
    EXPECT_EQ(std::string(area, c.ret), c.text);
  }
  char area[4];
  // A null area or a null password buffer gives a length of 0.
  EXPECT_EQ(CADB_userdata_passwd_cb(nullptr, 4, 0, pw), 0);
  EXPECT_EQ(CADB_userdata_passwd_cb(area, 4, 0, nullptr), 0);
  EXPECT_EQ(CADB_userdata_passwd_cb_buggy(area, 4, 0, nullptr), 0);
  BUFFER_free(pw);
  // Only the null pointer counts as no password here; an empty string of length 0 is a password
  // that was given.
  EXPECT_EQ(CADB_no_passwd(nullptr, 5), 1);
  EXPECT_EQ(CADB_no_passwd("", 0), 0);
  EXPECT_EQ(CADB_no_passwd("pw", 2), 0);
}

// Some key types keep the digest asked for and others replace it: type 6 keeps 672 but turns 0
// into 64, while 388 gives 391 for both 64 and 0. The unknown type 999 hands its digest back
// unchanged.
TEST_F(Util, SigningDigestByKeyType) {
  struct {
    int type, md, want;
  } cases[] = {{6, 0, 64},      {6, 672, 672},   {19, 0, 64},     {116, 64, 116}, {177, 0, 178},
               {181, 64, 182},  {271, 0, 273},   {272, 0, 274},   {388, 64, 391}, {388, 0, 391},
               {389, 391, 392}, {999, 17, 17},   {0, 5, 5}};
  for (auto& c : cases) EXPECT_EQ(pkey_fix_digest_by_type(c.type, c.md), c.want) << c.type << "/" << c.md;
}

// The result is header plus content: 30 82 01 00 has a 4-byte header and 256 content bytes, so
// 260; 30 81 80 gives 3 + 128 = 131. Zero stands for a tag other than 30, the indefinite form 80,
// and more than four length bytes.
TEST_F(Util, ObjectLength) {
  struct {
    std::vector<unsigned char> der;
    unsigned long want;
  } cases[] = {
      {{0x30, 0x82, 0x01, 0x00}, 260},
      {{0x30, 0x85, 1, 2, 3, 4, 5}, 0},
      {{0x30, 0x05}, 7},
      {{0x30, 0x7F}, 129},
      {{0x30, 0x81, 0x80}, 131},
      {{0x30, 0x84, 0x01, 0x00, 0x00, 0x00}, 0x1000006},
      {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 0x100000005},  // no 32-bit wrap
      {{0x30, 0x80}, 0},
      {{0x31, 0x03}, 0},
  };
  // The vectors end with the header and no size is passed, so the length has to come from the
  // header bytes alone.
  for (auto& c : cases) EXPECT_EQ(X509_get_object_length(c.der.data()), c.want);
  EXPECT_EQ(X509_get_object_length(nullptr), 0u);
}

// Covers both directions, first by round trip, then against libcrypto, then with malformed text.
TEST_F(Util, HexConversions) {
  BUFFER* b = BUFFER_fill("\x01\xAB", 2);
  BUFFER* h = BUFFER_bin2hex(b);
  EXPECT_EQ(bytes(h), "01:ab");
  // A zero byte follows the text without being counted: "01:ab" has length 5 and the zero sits at
  // index 5.
  EXPECT_EQ(h->data[5], 0);
  BUFFER* back = BUFFER_hex2bin(reinterpret_cast<char*>(h->data), h->length);
  EXPECT_EQ(bytes(back), "\x01\xAB");
  for (BUFFER* x : {b, h, back}) BUFFER_free(x);

  // libcrypto's hex form (upper case, ':' separated) over random data
  std::mt19937 rng(5);
  // One byte has no separator at all, and the larger sizes check that none trails the last pair.
  for (int n : {1, 2, 17, 256}) {
    auto raw = random_bytes(rng, n);
    BUFFER* in = BUFFER_fill(raw.data(), n);
    BUFFER* ours = BUFFER_bin2hex(in);
    char* theirs = ::OPENSSL_buf2hexstr(raw.data(), n);
    std::string up = bytes(ours);
    // The toolkit writes lower case and libcrypto upper case; toupper leaves digits and colons
    // alone.
    for (auto& c : up) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(up, theirs);
    BUFFER* dec = BUFFER_hex2bin(theirs, -1);  // upper case decodes too
    EXPECT_EQ(bytes(dec), bytes(in));
    ::OPENSSL_free(theirs);
    for (BUFFER* x : {in, ours, dec}) BUFFER_free(x);
  }

  // A character that is no hex digit counts as 0, so "0G" gives 00, while colons are skipped. An
  // odd number of digits or none at all is an error. Lengths of 0 and -1 both take the whole
  // string, and a positive length cuts it: four characters of "abcdef" give ab cd.
  struct {
    const char* text;
    int len;
    bool ok;
    std::string want;
  } cases[] = {
      {"0G:12", -1, true, std::string("\x00\x12", 2)}, {"0g12", 0, true, std::string("\x00\x12", 2)},
      {"::ff::", -1, true, "\xff"},                     {"abcdef", 4, true, "\xab\xcd"},
      {"", -1, false, ""},                              {"abc", -1, false, ""},
      {":::", -1, false, ""},                           {nullptr, 3, false, ""},
  };
  for (auto& c : cases) {
    CADB_clear_error();
    BUFFER* r = BUFFER_hex2bin(c.text, c.len);
    if (!c.ok) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{66, 107, 12, "n_utils", 344}}));
    } else {
      EXPECT_EQ(bytes(r), c.want) << c.text;
    }
    // In the failing rows r is null, so this also relies on BUFFER_free accepting null.
    BUFFER_free(r);
  }
  BUFFER* empty = BUFFER_new();
  // An empty buffer converts to an empty buffer, whereas a null one gives null.
  BUFFER* eh = BUFFER_bin2hex(empty);
  ASSERT_NE(eh, nullptr);
  EXPECT_EQ(eh->length, 0);
  BUFFER_free(eh);
  BUFFER_free(empty);
  EXPECT_EQ(BUFFER_bin2hex(nullptr), nullptr);
}

TEST_F(Util, Base64) {
  // RFC 4648 section 10
  const char* vectors[][2] = {{"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="},  {"foobar", "Zm9vYmFy"}};
  for (auto& v : vectors) {
    BUFFER* b = BUFFER_fill(v[0], -1);
    // The conversion works in place and returns its argument, so there is one buffer to free.
    ASSERT_EQ(BUFFER_to_base64(b), b);
    EXPECT_EQ(bytes(b), v[1]);
    EXPECT_EQ(b->data[b->length], 0);
    ASSERT_EQ(BUFFER_from_base64(b), b);
    // the decoded length counts the bytes padding stands for
    std::string want(v[0]);
    // Rounds up to whole groups of three: "f" becomes 3 bytes and "foob" 6, the added ones being
    // zero.
    want.resize((want.size() + 2) / 3 * 3, '\0');
    EXPECT_EQ(bytes(b), want);
    BUFFER_free(b);
  }
  // libcrypto's block codec over random data, in one line
  std::mt19937 rng(9);
  for (int n : {1, 47, 48, 49, 1000, 4097}) {
    auto raw = random_bytes(rng, n);
    // Encoding 49 bytes takes 17 groups, so 68 characters plus the terminator. Decoding gives back
    // 51 bytes, which the n + 3 leaves room for.
    std::vector<unsigned char> enc(4 * ((n + 2) / 3) + 1), dec(n + 3);
    int el = ::EVP_EncodeBlock(enc.data(), raw.data(), n);
    BUFFER* b = BUFFER_fill(raw.data(), n);
    ASSERT_EQ(BUFFER_to_base64(b), b);
    EXPECT_EQ(bytes(b), std::string(reinterpret_cast<char*>(enc.data()), el));
    // Even 4097 bytes stay on one line, without the breaks that PEM text has.
    EXPECT_EQ(std::memchr(b->data, '\n', b->length), nullptr);
    int dl = ::EVP_DecodeBlock(dec.data(), b->data, b->length);
    ASSERT_EQ(BUFFER_from_base64(b), b);
    EXPECT_EQ(bytes(b), std::string(reinterpret_cast<char*>(dec.data()), dl));
    // Both decoders count the padding as zero bytes, so the comparison with the source stops at n.
    EXPECT_EQ(0, std::memcmp(b->data, raw.data(), n));
    BUFFER_free(b);
  }
  // white space around the text is skipped
  BUFFER* ws = BUFFER_fill("  Zm9v\n", -1);
  ASSERT_EQ(BUFFER_from_base64(ws), ws);
  EXPECT_EQ(bytes(ws), "foo");
  BUFFER_free(ws);
  // failures leave the buffer as it was
  for (const char* bad : {"Zm9", "Zm9v!A==", ""}) {
    CADB_clear_error();
    BUFFER* b = BUFFER_fill(bad, -1);
    EXPECT_EQ(BUFFER_from_base64(b), nullptr) << bad;
    EXPECT_EQ(bytes(b), bad);
    EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{66, 107, 66, "n_utils", 283}}));
    BUFFER_free(b);
  }
  // Unlike the hex conversion, encoding an empty buffer is an error.
  BUFFER* e = BUFFER_new();
  EXPECT_EQ(BUFFER_to_base64(e), nullptr);
  EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{66, 107, 66, "n_utils", 248}}));
  BUFFER_free(e);
  EXPECT_EQ(BUFFER_to_base64(nullptr), nullptr);
}

// The number becomes eight bytes, most significant first. Negative values keep their two's
// complement form, so -2 ends in fe after seven ff bytes.
TEST_F(Util, Long2BufferAndCopies) {
  BUFFER* b = BUFFER_long2buffer(0x0102030405060708LL);
  EXPECT_EQ(bytes(b), "\x01\x02\x03\x04\x05\x06\x07\x08");
  BUFFER_free(b);
  b = BUFFER_long2buffer(-2);
  EXPECT_EQ(bytes(b), "\xff\xff\xff\xff\xff\xff\xff\xfe");
  BUFFER_free(b);

  ::ASN1_TIME* t = ::ASN1_UTCTIME_set(nullptr, 0);
  // The copy holds the 13 characters of the time, without the DER tag and length.
  b = UTCTIME_buffer_copy(t);
  EXPECT_EQ(bytes(b), "700101000000Z");
  BUFFER_free(b);
  ::ASN1_STRING_free(t);
  ::ASN1_INTEGER* i = ::ASN1_INTEGER_new();
  ::ASN1_INTEGER_set(i, 0x1234);
  // Again content only: 0x1234 gives 12 34.
  b = ASN1_INTEGER_buffer_copy(i);
  EXPECT_EQ(bytes(b), "\x12\x34");
  BUFFER_free(b);
  ::ASN1_INTEGER_free(i);
  EXPECT_EQ(UTCTIME_buffer_copy(nullptr), nullptr);
}

namespace {
// Fills the buffer with 01, 02, 03 and so on, and returns the number of bytes written, so the
// outcome of a random call is known in advance.
int counting_bytes(unsigned char* buf, int num) {
  for (int i = 0; i < num; ++i) buf[i] = static_cast<unsigned char>(i + 1);
  return num;
}
// Delivers and reports one byte fewer than asked, as a source that ran short would.
int short_bytes(unsigned char* buf, int num) { return counting_bytes(buf, num - 1); }
}  // namespace

TEST_F(Util, Rand) {
  // The method is set for the whole process, so the current one is kept to be put back.
  const RAND_METHOD* saved = RAND_get_rand_method();
  const RAND_METHOD good{nullptr, counting_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
  const RAND_METHOD shorter{nullptr, short_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
  RAND_set_rand_method(&good);
  BUFFER* b = BUFFER_rand(4);
  EXPECT_EQ(bytes(b), "\x01\x02\x03\x04");
  BUFFER_free(b);
  RAND_set_rand_method(&shorter);
  CADB_clear_error();
  // Three bytes arrive where four were asked for, and a partly filled buffer is not handed out.
  EXPECT_EQ(BUFFER_rand(4), nullptr);
  for (auto& e : drain_queue()) EXPECT_NE(e.lib, 66);  // no entry of its own
  // The process must stop pointing at the two local method tables before they go out of scope.
  RAND_set_rand_method(saved);
}

TEST_F(Util, BioRead) {
  ::BIO* m = ::BIO_new(BIO_s_mem());
  ::BIO_write(m, "hello world", 11);
  // Takes 5 of the 11 bytes and leaves the rest in the stream for the next call.
  BUFFER* b = BUFFER_bio_read(m, 5);
  EXPECT_EQ(bytes(b), "hello");
  BUFFER_free(b);
  // Asking for more than is left is no error: the six remaining bytes come back.
  b = BUFFER_bio_read(m, 100);
  EXPECT_EQ(bytes(b), " world");
  BUFFER_free(b);
  b = BUFFER_bio_read(m, 0);  // nothing pending
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 0);
  // An empty result still has data, with a terminating zero that can be read.
  ASSERT_NE(b->data, nullptr);
  EXPECT_EQ(b->data[0], 0);
  BUFFER_free(b);
  ::BIO_free(m);

  // a file stream reads the whole file
  std::string path = std::string(VORNA_BUILD_DIR) + "/util_bio_read.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::string content(3000, 'q');
  // A zero byte in the middle shows that the read goes by length and does not stop at a
  // terminator.
  content[1234] = 0;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  ::BIO* fb = BIO_new_file(path.c_str(), "rb");
  ASSERT_NE(fb, nullptr);
  // With a size of 0, all 3000 bytes of the file are returned.
  b = BUFFER_bio_read(fb, 0);
  EXPECT_EQ(bytes(b), content);
  BUFFER_free(b);
  ::BIO_free(fb);
  std::remove(path.c_str());

  // A null stream leaves two entries: the specific one with 12 first, then the general one with
  // 66.
  EXPECT_EQ(BUFFER_bio_read(nullptr, 3), nullptr);
  EXPECT_EQ(drain_queue(),
            (std::vector<QueueEntry>{{66, 329, 12, "n_utils", 159}, {66, 329, 66, "n_utils", 196}}));
}

// Line ends are removed in place and the same buffer comes back. In the last case the first
// newline goes, the zero byte ends the search, and the newline behind it stays, so 7 bytes become
// 6.
TEST_F(Util, Pem2oneline) {
  struct {
    std::string in, out;
  } cases[] = {
      {"ab\r\ncd\n", "abcd"},
      {"\n\n", ""},
      {"abc", "abc"},
      {std::string("a\nb\0c\nd", 7), std::string("ab\0c\nd", 6)},  // only before the first 0 byte
  };
  for (auto& c : cases) {
    BUFFER* b = BUFFER_fill(c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_EQ(BUFFER_pem2oneline(b), b);
    EXPECT_EQ(bytes(b), c.out);
    EXPECT_EQ(b->data[b->length], 0);
    BUFFER_free(b);
  }
  EXPECT_EQ(BUFFER_pem2oneline(nullptr), nullptr);
}

// Pairs of hex digits become bytes up to the first other character. One leading 00 pair is
// dropped: "00FF" gives ff, "0000ff" gives 00 ff, and "00" alone gives no content. Fewer than two
// digits and a longer odd count fail with different entries.
TEST_F(Util, B2iAsn1Integer) {
  struct {
    std::string text;
    std::string want;  // bytes of the integer
    int ok;
    QueueEntry err;
  } cases[] = {
      {"00FF", "\xff", 1, {}},
      {"0102ab", "\x01\x02\xab", 1, {}},
      {"00", "", 1, {}},
      {"0000ff", std::string("\x00\xff", 2), 1, {}},
      {"ABcd: rest", "\xab\xcd", 1, {}},
      {"F", "", 0, {13, 101, 140, "n_utils", 1881}},
      {"", "", 0, {13, 101, 140, "n_utils", 1881}},
      {"xy", "", 0, {13, 101, 140, "n_utils", 1881}},
      {"FFF", "", 0, {13, 101, 136, "n_utils", 1830}},
      {"00F", "", 0, {13, 101, 136, "n_utils", 1830}},
  };
  for (auto& c : cases) {
    CADB_clear_error();
    // exactly the text's bytes, no 0 after them, in memory that must not change
    std::vector<char> text(c.text.begin(), c.text.end());
    ::ASN1_INTEGER* ai = ::ASN1_STRING_type_new(4);
    EXPECT_EQ(b2i_ASN1_INTEGER(ai, text.data(), static_cast<int>(text.size())), c.ok) << c.text;
    EXPECT_EQ(std::string(text.begin(), text.end()), c.text);
    // The object was created with type 4, an OCTET STRING, and becomes type 2, an INTEGER, in the
    // failing cases too.
    EXPECT_EQ(::ASN1_STRING_type(ai), 2);
    if (c.ok) {
      EXPECT_EQ(bytes_of(ai), c.want) << c.text;
      // libcrypto reads the same value from the DER of it
      ::BIGNUM* o = ::ASN1_INTEGER_to_BN(ai, nullptr);
      ::BIGNUM* w = nullptr;
      // Keeps the leading hex digits, so "ABcd: rest" becomes "ABcd". If all characters are
      // digits, the search returns npos and the whole text is taken.
      std::string hex = c.text.substr(0, c.text.find_first_not_of("0123456789abcdefABCDEF"));
      ::BN_hex2bn(&w, hex.c_str());
      // Compares values and not bytes: the zero left in front for "0000ff" does not matter, and
      // empty content reads as 0.
      EXPECT_EQ(::BN_cmp(o, w), 0) << c.text;
      ::BN_free(o);
      ::BN_free(w);
      EXPECT_TRUE(drain_queue().empty());
    } else {
      EXPECT_EQ(drain_queue(), std::vector<QueueEntry>{c.err}) << c.text;
    }
    ::ASN1_STRING_free(ai);
  }
}

TEST_F(Util, BufferToBignum) {
  // Colons and mixed case are accepted, as in the hex conversion.
  BUFFER* b = BUFFER_fill("01:00:FF:ab", -1);
  BIGNUM* n = BN_buffer2bn(b);
  ASSERT_NE(n, nullptr);
  unsigned char out[4];
  EXPECT_EQ(BN_bn2bin_n(n, out, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string("\x01\x00\xff\xab", 4));
  BN_clear_free(n);
  BUFFER_free(b);
  // No digits, odd counts, and colons alone.
  for (const char* bad : {"", "1", "abc", "::"}) {
    CADB_clear_error();
    b = BUFFER_fill(bad, -1);
    EXPECT_EQ(BN_buffer2bn(b), nullptr) << bad;
    auto q = drain_queue();
    ASSERT_FALSE(q.empty());
    // Steps inside may leave entries of their own, so just the last one, added by the outermost
    // call, is fixed.
    EXPECT_EQ(q.back(), (QueueEntry{66, 150, 66, "n_utils", 1916}));
    BUFFER_free(b);
  }
  EXPECT_EQ(BN_buffer2bn(nullptr), nullptr);
}

// Bit 0 of the string is the top bit of its first byte and becomes bit 0 of the word. So 80 gives
// 1, 10 in the fifth byte gives bit 4 * 8 + 3 = 35, and 05 80 sets bits 5, 7 and 8.
TEST_F(Util, BitStringWord) {
  struct {
    std::vector<unsigned char> data;
    uint64_t want;
  } cases[] = {
      {{0x80}, 1},
      {{0, 0, 0, 0, 0x10}, uint64_t{1} << 35},
      {{0x05, 0x80}, (1u << 5) | (1u << 7) | (1u << 8)},
      {{}, 0},
      {{0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF}, uint64_t{1} << 63},  // only the first 64 bits count
  };
  for (auto& c : cases) {
    ::ASN1_BIT_STRING* s = ::ASN1_BIT_STRING_new();
    ::ASN1_STRING_set(s, c.data.data(), static_cast<int>(c.data.size()));
    EXPECT_EQ(ASN1_BIT_STRING_get_word(s), c.want);
    ::ASN1_BIT_STRING_free(s);
  }
  // libcrypto's bit numbering
  std::mt19937 rng(2);
  // At most eight bytes, so each bit of the string has a place in the word.
  for (int n : {1, 3, 8}) {
    auto raw = random_bytes(rng, n);
    ::ASN1_BIT_STRING* s = ::ASN1_BIT_STRING_new();
    ::ASN1_STRING_set(s, raw.data(), n);
    uint64_t w = ASN1_BIT_STRING_get_word(s);
    for (int i = 0; i < 8 * n; i++) EXPECT_EQ((w >> i) & 1, static_cast<uint64_t>(::ASN1_BIT_STRING_get_bit(s, i)));
    ::ASN1_BIT_STRING_free(s);
  }
  // Null gives the same 0 as an empty string, so the result does not tell them apart.
  EXPECT_EQ(ASN1_BIT_STRING_get_word(nullptr), 0u);
}

TEST_F(Util, Records) {
  CADB_OID* o = CADB_OID_new();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->nid, 0);
  EXPECT_EQ(o->txt, nullptr);
  o->nid = 5;
  // A string literal, so cleaning may reset this pointer but must not free it; txt is a buffer
  // handed to the record.
  o->ln = "long";
  o->txt = BUFFER_fill("1.2.3", -1);
  CADB_OID_clean(o);
  EXPECT_EQ(o->nid, 0);
  EXPECT_EQ(o->ln, nullptr);
  EXPECT_EQ(o->txt, nullptr);
  // A cleaned record can be filled again, and this time the buffer is left for CADB_OID_free.
  o->txt = BUFFER_fill("1.2.3", -1);
  CADB_OID_free(o);
  CADB_OID_free(nullptr);

  ATTRIBUTE* list = nullptr;
  ATTRIBUTE* first = ATTRIBUTE_add(&list, 13, "Ivan", 12);
  // The first entry becomes the head of the list; later ones go to the tail and the head stays.
  ASSERT_EQ(list, first);
  // Three of the six characters are taken, and the value reads as a terminated "abc".
  ATTRIBUTE* second = ATTRIBUTE_add_ex(&list, 14, "abcdef", 3, 19);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->next, second);
  EXPECT_EQ(std::string(first->value), "Ivan");
  EXPECT_EQ(first->length, 4);
  EXPECT_EQ(first->type, 12);
  EXPECT_EQ(std::string(second->value), "abc");
  EXPECT_EQ(second->length, 3);
  EXPECT_EQ(second->nid, 14);
  EXPECT_EQ(second->next, nullptr);
  // With an explicit length the value may contain zero bytes, so it is compared by length.
  ATTRIBUTE* third = ATTRIBUTE_add_ex(&list, 0, "x\0y", 3, 30);
  EXPECT_EQ(std::string(third->value, 3), std::string("x\0y", 3));
  EXPECT_EQ(second->next, third);
  ATTRIBUTE_free(list);
  ATTRIBUTE_free(nullptr);
  EXPECT_TRUE(drain_queue().empty());
  // Without a list head there is nowhere to add, which is an error; freeing a null list, above,
  // leaves no entry.
  EXPECT_EQ(ATTRIBUTE_add(nullptr, 1, "a", 12), nullptr);
  EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{66, 101, 66, "n_utils", 137}}));
  CADB_free(nullptr);
  CADB_free(std::malloc(4));
}

}  // namespace vorna
