// The extension registry and pending-extension lists: registration, aliases,
// pushes, key identifiers, encoding of entries and parsing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "certmodel/v3_akey.hpp"
#include "certmodel/v3ext_list.hpp"
#include "certmodel/x509v3_lib.hpp"
#include "publickey/evp.hpp"
#include "tests/certmodel/v3ext_util.hpp"

namespace vorna::test {
namespace {

using ListPtr = Ptr<V3EXTS, V3EXTS_free>;
using ExtPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using OctPtr = Ptr<::ASN1_STRING, SUBJECT_KEYID_free>;

TEST(V3ExtRegistry, StandardRowsAndLookups) {
  for (int nid : {85, 86, 82, 90, 328, 215, 304, 306}) {
    const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(nid);
    ASSERT_NE(m, nullptr) << nid;
    // Checks that the search stopped on the right row and not on a neighbour.
    EXPECT_EQ(m->ext_nid, nid);
  }
  EXPECT_EQ(X509V3_EXT_get_nid(82)->keyid != nullptr, true);
  EXPECT_EQ(X509V3_EXT_get_nid(85)->ext_flags, X509V3_EXT_MULTILINE);
  // Numbers that name no extension must give null rather than be used as an index.
  EXPECT_EQ(X509V3_EXT_get_nid(-1), nullptr);
  EXPECT_EQ(X509V3_EXT_get_nid(0), nullptr);
  // An alias borrows the row of an existing method, so it fails when the source number has none,
  // and the reason is queued.
  EXPECT_EQ(X509V3_EXT_add_alias(12345, 4321), 0);
  EXPECT_EQ(codes(),
            (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_X509V3_EXT_ADD_ALIAS, X509V3_R_EXTENSION_NOT_FOUND}}));
}

TEST(V3ExtRegistry, AliasDecodesAsSubjectAltName) {
  // A registered object that no extension method will ever claim, and that no
  // other test uses as an object without a method (the alias stays for the
  // rest of the process).
  const int nid = NID_L;
  // The alias only proves something if the number had no method before.
  ASSERT_EQ(X509V3_EXT_get_nid(nid), nullptr);
  ASSERT_EQ(X509V3_EXT_add_alias(nid, NID_subjectAltName), 1);
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(nid);
  ASSERT_NE(m, nullptr);
  // The alias carries the flags of the SAN row plus the dynamic mark that tells it from the
  // standard rows.
  EXPECT_EQ(m->ext_flags, X509V3_EXT_MULTILINE | X509V3_EXT_DYNAMIC);
  const Bytes san = v3_fixture("san_cfg.der");
  ::ASN1_STRING* oct = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  ::ASN1_STRING_set(oct, san.data(), static_cast<int>(san.size()));
  ExtPtr ext(vorna::X509_EXTENSION_create_by_NID(nullptr, nid, 0, oct));
  vorna::ASN1_STRING_free(oct);
  ASSERT_NE(ext, nullptr);
  // The extension bears the alias number, yet the value decodes as GeneralNames because d2i finds
  // the method through the registry.
  GensPtr g(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext.get())));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(stack_num(g.get()), 5);
}

// Lookups from several threads while aliases are added: the registry is
// kept in order by the writer, never reordered by a search.
TEST(V3ExtRegistryRace, LookupsWhileAdding) {
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // Readers spin until told to stop, so lookups overlap with the additions. Misses are counted
      // in an atomic and judged only after the threads have joined.
      while (!stop.load())
        for (int nid : {85, 86, 82, 90})
          if (X509V3_EXT_get_nid(nid) == nullptr) ++misses;
    });
  // Every addition changes the registry under the readers, while the four numbers they look up
  // stay registered throughout.
  for (int i = 0; i < 200; ++i) X509V3_EXT_add_alias(20000 + i, NID_issuerAltName);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
  for (int i = 0; i < 200; ++i) EXPECT_NE(X509V3_EXT_get_nid(20000 + i), nullptr);
}

// Fixes the ownership rule of the push functions: success takes the value and clears the caller's
// pointer, failure leaves both alone. The caller must therefore free the value after a refused
// push.
TEST(V3ExtList, DuplicatePushLeavesTheValueWithTheCaller) {
  ListPtr l(V3EXTS_new());
  ::ASN1_STRING* a = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
  ::ASN1_STRING* b = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
  EXPECT_EQ(V3EXT_KEY_USAGE_push(l.get(), 1, &a), 1);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(V3EXT_KEY_USAGE_push(l.get(), 1, &b), 0);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_V3EXT_PUSH, X509V3_R_DUPLICATE_EXTENSION},
                                        {ERR_LIB_X509V3, X509V3_F_V3EXT_PUSH, X509V3_R_FAILED}}));
  vorna::ASN1_STRING_free(b);
  ::ASN1_STRING* none = nullptr;
  // A null value and a null list are both refused, each with a single queued error, unlike the
  // duplicate, which queues its specific reason first.
  EXPECT_EQ(V3EXT_CRL_NUMBER_push(l.get(), 0, &none), 0);
  EXPECT_EQ(V3EXT_CRL_NUMBER_push<::ASN1_STRING>(nullptr, 0, &b), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_V3EXT_PUSH, X509V3_R_FAILED},
                                        {ERR_LIB_X509V3, X509V3_F_V3EXT_PUSH, X509V3_R_FAILED}}));
  // The result is an index, so 0 means found at the front and only -1 means absent. It must not be
  // tested as a boolean.
  EXPECT_EQ(V3EXT_get_ext_by_NID(l.get(), NID_keyUsage), 0);
  EXPECT_EQ(V3EXT_get_ext_by_NID(l.get(), NID_subjectAltName), -1);
  EXPECT_EQ(V3EXT_get_ext_by_NID(nullptr, NID_keyUsage), -1);
  V3EXT* ku = V3EXT_get_v3ext_by_NID(l.get(), NID_keyUsage);
  EXPECT_EQ(ku->critical, 1);
  // No keyUsage method is registered here to release the value.
  vorna::ASN1_STRING_free(static_cast<::ASN1_STRING*>(ku->value));
  // Cleared so that the list no longer refers to the freed string when it is released.
  ku->value = nullptr;
}

TEST(V3ExtList, KeyIdentifierMethods) {
  const unsigned char bits[] = "some public key bits";
  // Leaves out the terminating zero of the literal, which is not part of the key bits.
  const int n = sizeof bits - 1;
  unsigned char sha1[20];
  ::SHA1(bits, n, sha1);
  unsigned char out[32];
  int len = 0;
  ASSERT_EQ(V3EXT_get_keyid(KEYID_SHA1, bits, n, out, &len), 1);
  EXPECT_EQ(hex(out, static_cast<size_t>(len)), hex(sha1, 20));
  ASSERT_EQ(V3EXT_get_keyid(KEYID_SHA1_SHORT, bits, n, out, &len), 1);
  ASSERT_EQ(len, 8);
  // The short form keeps the last 8 bytes of the SHA-1 hash and replaces the top four bits with 4.
  // If sha1[12] were A7, the first output byte would be 47, followed by sha1[13] to sha1[19]
  // unchanged.
  EXPECT_EQ(out[0] >> 4, 4);
  EXPECT_EQ(out[0] & 0x0F, sha1[12] & 0x0F);
  EXPECT_EQ(hex(out + 1, 7), hex(sha1 + 13, 7));
  ASSERT_EQ(V3EXT_get_keyid(KEYID_RUS_HASH, bits, n, out, &len), 1);
  EXPECT_EQ(len, 32);
  EVP_MD_CTX ctx;
  unsigned char rus[32];
  unsigned int rn = 0;
  // Computes the same hash directly through the digest interface, so the identifier is compared
  // with a value that did not pass through V3EXT_get_keyid.
  ASSERT_EQ(EVP_DigestInit(&ctx, EVP_rus_hash()), 1);
  EVP_DigestUpdate(&ctx, bits, n);
  EVP_DigestFinal(&ctx, rus, &rn);
  EVP_MD_CTX_cleanup(&ctx);
  EXPECT_EQ(hex(out, 32), hex(rus, rn));
  EXPECT_EQ(V3EXT_get_keyid(3, bits, n, out, &len), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_V3EXT_GET_KEYID, X509V3_R_UNKNOWN_KEYID_METHOD},
                                        {ERR_LIB_X509V3, X509V3_F_V3EXT_GET_KEYID, X509V3_R_FAILED}}));
}

TEST(V3ExtList, EntryEncoding) {
  // A raw entry gives a copy; a value without method fails.
  ListPtr l(V3EXTS_new());
  GENERAL_NAMES* g = GENERAL_NAMES_new();
  GENERAL_NAME_add(g, GEN_KIND_DNS, "a.example");
  ASSERT_EQ(V3EXT_SUBJECT_ALT_NAME_push(l.get(), 0, &g), 1);
  ExtPtr ext(V3EXT_i2d(stack_value(l.get(), 0), nullptr));
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(OBJ_obj2nid(ext->object), NID_subjectAltName);
  // 30 0b opens a SEQUENCE of 11 bytes, 82 09 is a DNS name of 9 characters, and the rest spells
  // a.example.
  EXPECT_EQ(hex(Bytes(ext->value->data, ext->value->data + ext->value->length)), "300b8209612e6578616d706c65");
  // The list already has a SAN, yet this second one is accepted: a raw entry is stored with number
  // 0 and is not refused as a duplicate.
  ASSERT_EQ(V3EXT_push_X509_EXTENSION(l.get(), ext.get()), 1);
  V3EXT* raw = stack_value(l.get(), 1);
  EXPECT_EQ(raw->nid, 0);
  EXPECT_EQ(raw->flags, V3EXT_FLAG_RAW);
  ExtPtr copy(V3EXT_i2d(raw, nullptr));
  ASSERT_NE(copy, nullptr);
  // The copy is a separate object, so the list entry and the result can be released independently.
  EXPECT_NE(copy.get(), ext.get());
  ::ASN1_STRING* bits = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
  // The push does not ask for a method. The lack of one shows only when the entry is encoded,
  // where the result is null.
  ASSERT_EQ(V3EXT_push(l.get(), NID_CN, 0, reinterpret_cast<void**>(&bits), 0), 1);  // no method
  EXPECT_EQ(V3EXT_i2d(stack_value(l.get(), 2), nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_V3EXT_I2D, X509V3_R_FAILED}}));
  vorna::ASN1_STRING_free(static_cast<::ASN1_STRING*>(stack_value(l.get(), 2)->value));
  stack_value(l.get(), 2)->value = nullptr;
}

TEST(V3ExtParse, EngineCertificate) {
  CertPtr ee(v3_cert("ee.der"));
  ASSERT_NE(ee, nullptr);
  ListPtr l(V3EXT_X509_EXTENSIONS_parse(ee.get()));
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(stack_num(l.get()), X509_get_ext_count(ee.get()));
  V3EXT* san = V3EXT_get_v3ext_by_NID(l.get(), NID_subjectAltName);
  ASSERT_NE(san, nullptr);
  EXPECT_STREQ(san->oid, "2.5.29.17");
  // A value that was decoded is kept in value alone; der is filled only for entries that stay raw.
  EXPECT_EQ(san->der, nullptr);
  EXPECT_EQ(stack_num(static_cast<GENERAL_NAMES*>(san->value)), 8);
  V3EXT* aki = V3EXT_get_v3ext_by_NID(l.get(), NID_authorityKeyIdentifier);
  ASSERT_NE(aki, nullptr);
  EXPECT_NE(static_cast<AUTHORITY_KEYID*>(aki->value)->keyid, nullptr);
  V3EXT* ski = V3EXT_get_v3ext_by_NID(l.get(), NID_subjectKeyIdentifier);
  ASSERT_NE(ski, nullptr);
  EXPECT_EQ(static_cast<::ASN1_STRING*>(ski->value)->length, 20);
  // A null certificate gives a null list without queuing an error, as the next check shows.
  EXPECT_EQ(V3EXT_X509_EXTENSIONS_parse(nullptr), nullptr);
  EXPECT_TRUE(codes().empty());
}

// Entries of unknown OIDs, known OIDs without a method and empty values are
// kept as DER; a value that does not decode fails the whole list.
TEST(V3ExtParse, RawEntriesAndFailure) {
  // Builds a non-critical extension from a dotted OID and a hex value. The extension has its own
  // copies, so the object and the string are freed here, and the caller takes over the result.
  auto make = [](const char* oid, const char* value_hex) {
    ASN1_OBJECT* o = OBJ_txt2obj(oid, 1);
    const Bytes v = unhex(value_hex);
    ::ASN1_STRING* oct = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    ::ASN1_STRING_set(oct, v.data(), static_cast<int>(v.size()));
    X509_EXTENSION* e = vorna::X509_EXTENSION_create_by_OBJ(nullptr, o, 0, oct);
    vorna::ASN1_STRING_free(oct);
    ASN1_OBJECT_free(o);
    return e;
  };
  X509_EXTENSIONS* exts = stack_new<X509_EXTENSION>();
  stack_push(exts, make("1.3.6.1.4.1.99999.1", "0500"));      // unknown OID
  stack_push(exts, make("2.5.4.3", "30030101ff"));           // commonName: no extension method
  stack_push(exts, make("2.5.29.17", "-"));                  // SAN with an empty value
  // From here held owns the stack and the extensions in it; exts remains a plain pointer for later
  // pushes.
  Ptr<X509_EXTENSIONS, X509_EXTENSIONS_free> held(exts);
  ListPtr l(V3EXT_EXTENSIONS_parse(exts));
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(stack_num(l.get()), 3);
  V3EXT* u = stack_value(l.get(), 0);
  // An unknown OID has no number, so the dotted text is what identifies the entry.
  EXPECT_EQ(u->nid, 0);
  EXPECT_STREQ(u->oid, "1.3.6.1.4.1.99999.1");
  ASSERT_NE(u->der, nullptr);
  EXPECT_EQ(u->der->length, 2);
  EXPECT_EQ(stack_value(l.get(), 1)->nid, NID_CN);
  EXPECT_NE(stack_value(l.get(), 1)->der, nullptr);
  EXPECT_NE(stack_value(l.get(), 2)->der, nullptr);
  // An empty value is not handed to the decoder, which would reject it, and so the entry has no
  // decoded value and parsing goes on.
  EXPECT_EQ(stack_value(l.get(), 2)->value, nullptr);
  // A SAN whose value is not GeneralNames.
  stack_push(exts, make("2.5.29.17", "300283ff"));
  // The SEQUENCE holds a name whose length byte is ff, with nothing after it, so decoding fails.
  // The three good entries before it are not returned either.
  EXPECT_EQ(V3EXT_EXTENSIONS_parse(exts), nullptr);
  auto c = codes();
  // The decoder may queue errors of its own first, so only the last two are compared.
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[c.size() - 2], (Code{ERR_LIB_X509V3, X509V3_F_V3EXT_EXTENSIONS_PARSE, ERR_R_INTERNAL_ERROR}));
  EXPECT_EQ(c.back(), (Code{ERR_LIB_X509V3, X509V3_F_V3EXT_EXTENSIONS_PARSE, X509V3_R_FAILED}));
  X509_EXTENSIONS* empty = stack_new<X509_EXTENSION>();
  // No extensions gives an empty list, not null, which keeps this case apart from failure.
  ListPtr e(V3EXT_EXTENSIONS_parse(empty));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(stack_num(e.get()), 0);
  X509_EXTENSIONS_free(empty);
}

}  // namespace
}  // namespace vorna::test
