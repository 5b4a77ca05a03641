// Large lists through the reader: every entry is split as CRL_split splits
// the same decoded list, an entry failing far into the list releases all
// that was built and queues what the same entry queues in a list of one, and
// the entries of a view can be released one by one, on several threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "certmodel/crl.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "tests/support/lock_recorder.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using Bytes = std::vector<unsigned char>;
using test::Code;
using ViewPtr = test::Ptr<CRL, CRL_free>;
using CrlPtr = test::Ptr<X509_CRL, X509_CRL_free>;

Bytes tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else {
    Bytes len;
    for (size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// reasonCode (2.5.29.21) around the given value bytes.
Bytes reason_ext(const Bytes& value) {
  return tlv(0x30, tlv(0x30, cat({tlv(0x06, {0x55, 0x1d, 0x15}), tlv(0x04, value)})));
}

// Entry i: serial 1000 + i, a date in January 2024, every third entry with a
// reason code.
Bytes entry(int i) {
  const int serial = 1000 + i;
  const Bytes s{static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial)};
  char date[48];
  std::snprintf(date, sizeof date, "2401%02d%02d%02d%02dZ", 1 + i % 28, i % 24, i % 60, (i * 7) % 60);
  Bytes body = cat({tlv(0x02, s), tlv(0x17, text(date))});
  if (i % 3 == 0) body = cat({body, reason_ext(tlv(0x0a, {static_cast<unsigned char>(i % 7)}))});
  return tlv(0x30, body);
}

// A v2 list of n entries under an RSA-with-SHA-256 identifier (the signature
// is not checked by the reader), with entry bad_at replaced by `bad`.
Bytes crl_der(int n, int bad_at = -1, const Bytes& bad = {}) {
  Bytes entries;
  for (int i = 0; i < n; ++i) {
    const Bytes e = i == bad_at ? bad : entry(i);
    entries.insert(entries.end(), e.begin(), e.end());
  }
  const Bytes alg = tlv(0x30, cat({tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}), {0x05, 0x00}}));
  const Bytes issuer = tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0c, text("big"))}))));
  const Bytes tbs = tlv(0x30, cat({tlv(0x02, {0x01}), alg, issuer, tlv(0x17, text("240101000000Z")),
                                   tlv(0x17, text("240201000000Z")), tlv(0x30, entries)}));
  return tlv(0x30, cat({tbs, alg, tlv(0x03, {0x00, 0x01, 0x02})}));
}

CRL* read_der(const Bytes& der) {
  return CRL_read_buffer(CADB_FORMAT_DER, der.data(), static_cast<int>(der.size()), -1);
}

// The view CRL_split makes of a list decoded and held elsewhere.
CRL* split_der(const Bytes& der) {
  const unsigned char* p = der.data();
  CrlPtr x(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  return x ? CRL_split(x.get(), -1) : nullptr;
}

constexpr int kBig = 777;  // beyond several growth steps of every stack

TEST(CrlLarge, ReaderSplitsEveryEntryAsCrlSplit) {
  const Bytes der = crl_der(kBig);
  ViewPtr read(read_der(der));
  ViewPtr split(split_der(der));
  ASSERT_TRUE(read);
  ASSERT_TRUE(split);
  ASSERT_EQ(read->revoked_count, kBig);
  ASSERT_EQ(stack_num(read->revoked), kBig);
  ASSERT_EQ(stack_num(split->revoked), kBig);
  for (int i = 0; i < kBig; ++i) {
    SCOPED_TRACE(i);
    const REVOKED* a = stack_value(read->revoked, i);
    const REVOKED* b = stack_value(split->revoked, i);
    EXPECT_EQ(BUFFER_cmp(a->serial, b->serial), 0);
    EXPECT_EQ((a->serial->data[0] << 8) | a->serial->data[1], 1000 + i);
    EXPECT_EQ(a->date.tm_mday, 1 + i % 28);
    EXPECT_EQ(a->date.tm_sec, (i * 7) % 60);
    EXPECT_EQ(std::memcmp(&a->date, &b->date, sizeof a->date), 0);
    ASSERT_EQ(a->extensions != nullptr, i % 3 == 0);
    ASSERT_EQ(b->extensions != nullptr, i % 3 == 0);
    if (i % 3 != 0) continue;
    ASSERT_EQ(stack_num(a->v3exts), 1);
    const CADB_V3EXT* ra = CADB_V3EXT_ext_by_nid(a->extensions, NID_CRLReason);
    const CADB_V3EXT* rb = CADB_V3EXT_ext_by_nid(b->extensions, NID_CRLReason);
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(ra->value.word, static_cast<uint64_t>(i % 7));
    EXPECT_EQ(rb->value.word, ra->value.word);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ra->oid->data)), "2.5.29.21");
  }
  EXPECT_EQ(test::codes(), std::vector<Code>{});
  EXPECT_EQ(::ERR_peek_error(), 0u);
}

// A list handed in by the caller may be reached by other threads: its entry
// extensions are copied under lock 30. The reader's own new list is not.
TEST(CrlLarge, OnlyASharedListIsCopiedUnderLock30) {
  const Bytes der = crl_der(30);
  const unsigned char* p = der.data();
  CrlPtr x(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(x);
  {
    test::LockRecorder rec;
    ViewPtr v(CRL_split(x.get(), -1));
    ASSERT_TRUE(v);
    EXPECT_TRUE(rec.balanced());
    EXPECT_EQ(rec.ids_taken().count(CRYPTO_LOCK_ASN1), 1u);
  }
  test::LockRecorder rec;
  ViewPtr v(read_der(der));
  ASSERT_TRUE(v);
  EXPECT_TRUE(rec.balanced());
  EXPECT_EQ(rec.ids_taken().count(CRYPTO_LOCK_ASN1), 0u);
}

struct BadEntry {
  const char* name;
  Bytes entry;
};

// Entries that fail: to decode (a time with a wrong tag), to split (a date
// that does not convert) and to parse (a reason code that is no ENUMERATED).
const BadEntry kBadEntries[] = {
    {"decode", tlv(0x30, cat({tlv(0x02, {0x05}), tlv(0x04, text("240101000000Z"))}))},
    {"split", tlv(0x30, cat({tlv(0x02, {0x05}), tlv(0x17, text("241301000000Z"))}))},
    {"extension", tlv(0x30, cat({tlv(0x02, {0x05}), tlv(0x17, text("240101000000Z")), reason_ext({0x05, 0x00})}))},
};

class CrlLargeBad : public ::testing::TestWithParam<BadEntry> {};

TEST_P(CrlLargeBad, FailsLateWithTheEntriesOfTheFirst) {
  const Bytes& bad = GetParam().entry;
  ::ERR_clear_error();
  test::codes();
  EXPECT_EQ(ViewPtr(read_der(crl_der(1, 0, bad))), nullptr);
  const std::vector<Code> want = test::codes();
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(want.back(), Code(66, CADB_F_CRL_READ_BUFFER, 66));
  // Far into the list, after every stack and the entry pool have grown.
  EXPECT_EQ(ViewPtr(read_der(crl_der(kBig, kBig - 5, bad))), nullptr);
  EXPECT_EQ(test::codes(), want);
  EXPECT_EQ(::ERR_peek_error(), 0u);
  // What the decoding and CRL_split of a list held elsewhere queue, then the
  // reader's own entry.
  EXPECT_EQ(ViewPtr(split_der(crl_der(kBig, kBig - 5, bad))), nullptr);
  std::vector<Code> split = test::codes();
  split.push_back(Code(66, CADB_F_CRL_READ_BUFFER, 66));
  EXPECT_EQ(split, want);
}

INSTANTIATE_TEST_SUITE_P(Table, CrlLargeBad, ::testing::ValuesIn(kBadEntries),
                         [](const ::testing::TestParamInfo<BadEntry>& i) { return std::string(i.param.name); });

// Entries released one by one, in any order, before and after the view.
TEST(CrlLarge, EntriesReleaseOneByOne) {
  const Bytes der = crl_der(kBig);
  ViewPtr v(read_der(der));
  ASSERT_TRUE(v);
  REVOKED* kept = stack_delete(v->revoked, kBig / 2);
  REVOKED_free(stack_delete(v->revoked, 0));
  REVOKED_free(stack_delete(v->revoked, stack_num(v->revoked) - 1));
  v.reset();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ((kept->serial->data[0] << 8) | kept->serial->data[1], 1000 + kBig / 2);
  REVOKED_free(kept);
}

// Entries of one view taken out and released on two threads at once, while
// the view itself goes on a third.
TEST(CrlLargeThread, EntriesReleaseOnSeveralThreads) {
  ViewPtr v(read_der(crl_der(kBig)));
  ASSERT_TRUE(v);
  std::vector<REVOKED*> a, b;
  while (stack_num(v->revoked) > 2) {
    a.push_back(stack_delete(v->revoked, 0));
    b.push_back(stack_delete(v->revoked, 0));
  }
  auto release = [](std::vector<REVOKED*>* list) {
    for (REVOKED* r : *list) REVOKED_free(r);
  };
  std::thread ta(release, &a);
  std::thread tb(release, &b);
  std::thread tv([&v] { v.reset(); });
  ta.join();
  tb.join();
  tv.join();
  EXPECT_EQ(v, nullptr);
}

}  // namespace
}  // namespace vorna
