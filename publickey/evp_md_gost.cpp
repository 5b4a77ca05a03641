// The GOST digest tables: GOST R 34.11-94 (default, CryptoPro and test
// S-boxes), GOST R 34.11-2012 256 and 512, byte-reversed and pass-through
// variants, and the GOST 28147-89 MAC; with the signature adapters.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/hvxlib.hpp"
#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_sig.hpp"

namespace vorna {
namespace {

// ---- GOST R 34.11-94 ----
// The state owns no heap memory (known hash S-boxes have static tables), so
// the rows need no copy or cleanup slot.
GOSTH_CTX* gh(void* s) { return static_cast<GOSTH_CTX*>(s); }

// The three init functions differ in the S-box and in the init call, and share one update and one
// final. Different S-boxes give different digests of the same data, so both sides must use the
// same row.
int gosth_init(void* s) { return GOSTH_init(gh(s), nullptr, GOSTH_get_sbox()); }
int cp_gosth_init(void* s) { return CP_GOSTH_init(gh(s), nullptr, CP_GOSTH_get_sbox()); }
int test_gosth_init(void* s) { return CP_GOSTH_init(gh(s), nullptr, GOSTH_get_test_sbox()); }

int gosth_update(void* s, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    // GOSTH_update takes an int length, so larger input is cut up: INT_MAX + 10 bytes go in as
    // INT_MAX and then 10. With len 0 the loop is skipped and data may be null.
    int n = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    // Anything but the full count is a failure. Earlier pieces are already in the state by then,
    // so the digest has to be started again.
    if (GOSTH_update(gh(s), p, n) != n) return 0;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 1;
}

// md must hold 32 bytes. The comparison turns the returned length into the 1 or 0 that the digest
// slots report.
int gosth_final(unsigned char* md, void* s) { return GOSTH_final(gh(s), md) == 32; }

int gosth_final_invert(unsigned char* md, void* s) {
  if (GOSTH_final(gh(s), md) != 32) return 0;
  // The digest is turned round in place, so its first byte becomes the last. Both sides of a
  // signature must use the same order, which is why the reversed form has rows of its own.
  HVXLIB_invert(md, 32);
  return 1;
}

// ---- GOST R 34.11-2012 ----
// The state is inline: the copy slot has nothing to duplicate and the
// cleanup slot wipes it.
STRIBOG* sb(void* s) { return static_cast<STRIBOG*>(s); }

// Both lengths share one state type, update and final. The init call decides between 32 and 64
// bytes, and the final step reports which it was.
int stribog256_init(void* s) { return STRIBOG256_Init(sb(s)); }
int stribog512_init(void* s) { return STRIBOG512_Init(sb(s)); }

int stribog_update(void* s, const void* data, size_t len) {
  // Empty input is answered here and does not reach STRIBOG_Update, so data may be null in that
  // case.
  if (len == 0) return 1;
  return STRIBOG_Update(sb(s), data, len);
}

int stribog_final(unsigned char* md, void* s) {
  // The length is needed for the call but not passed on, because EVP_DigestFinal reports the size
  // from the table row.
  unsigned int n = 0;
  return STRIBOG_Final(sb(s), md, &n);
}

int stribog_final_invert(unsigned char* md, void* s) {
  unsigned int n = 0;
  if (!STRIBOG_Final(sb(s), md, &n)) return 0;
  // Using the reported length lets one function serve both the 32-byte and the 64-byte rows.
  HVXLIB_invert(md, static_cast<int>(n));
  return 1;
}

// EVP_MD_CTX_copy has already copied every byte by the time it calls this slot, so success is all
// there is to report.
int stribog_copy(EVP_MD_CTX*, const EVP_MD_CTX*) { return 1; }

int stribog_cleanup(EVP_MD_CTX* ctx) {
  secure_zero(&ctx->md.stribog, sizeof(STRIBOG));
  return 1;
}

// ---- pass-through: the last update's first 32 or 64 bytes are the digest ----
template <size_t N>
int dummy_update(void* s, const void* data, size_t len) {
  if (s == nullptr || data == nullptr) return 1;
  // Each call writes from the start of the state, so calls do not add up. With N = 32, updates of
  // 20 and then 12 bytes leave the 12 new bytes followed by bytes 12 to 19 of the first call. The
  // finished digest has to come in one update.
  std::memcpy(s, data, len < N ? len : N);
  return 1;
}

// N has to equal the size in the table row, 32 or 64, as this is the number of bytes written to
// md.
template <size_t N>
int dummy_final(unsigned char* md, void* s) {
  std::memcpy(md, s, N);
  return 1;
}

// ---- GOST 28147-89 MAC, CryptoPro A S-box, no key (an all-zero key) ----
// The cipher context masks its key with a heap mask, so this row copies and
// releases it.
GOSTE* gm(void* s) { return static_cast<GOSTE*>(s); }

int mac_init(void* s) {
  static const unsigned char zero_key[32] = {};
  return CP_GOSTE_mac_init(gm(s), zero_key, nullptr, CP_GOSTE_get_sbox_A());
}

int mac_update(void* s, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    // The same splitting as in gosth_update, because CP_GOSTE_mac_update counts in int as well.
    int n = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    if (CP_GOSTE_mac_update(gm(s), p, n) != n) return 0;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 1;
}

// 32 is a length in bits and the result one in bytes, hence the comparison with 4, which is also
// the row's size.
int mac_final(unsigned char* md, void* s) { return CP_GOSTE_mac_final(gm(s), md, 32) == 4; }

int mac_copy(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
  // The byte copy shares the source's heap parts: take over a clone's instead.
  GOSTE* c = GOSTE_clone(const_cast<GOSTE*>(&from->md.mac));
  // By now the byte copy in to points at the heap parts of from. Clearing the state and the digest
  // pointer makes a later EVP_MD_CTX_cleanup of to return at once, where it would otherwise
  // release memory that from still uses.
  if (c == nullptr) {
    std::memset(&to->md, 0, sizeof to->md);
    to->digest = nullptr;
    return 0;
  }
  // The clone's bytes, heap pointers included, move into the context, and then just the outer
  // block is freed. GOSTE_clean on the clone would also release the parts that the context has
  // taken over. std::free requires that GOSTE_clone allocates with malloc.
  std::memcpy(&to->md.mac, c, sizeof(GOSTE));
  std::free(c);
  return 1;
}

int mac_cleanup(EVP_MD_CTX* ctx) {
  // The state lies inside the context, so its contents are released but the structure itself is
  // not freed. EVP_MD_CTX_cleanup wipes the bytes afterwards.
  GOSTE_clean(&ctx->md.mac);
  return 1;
}

// Builds a table row for the GOST digests. type reaches the sign and verify adapters as their
// first argument, and key1 and key2 are the key types that EVP_SignFinal accepts. Passing 0 for
// key1 ends that list at once, so no key fits and the row is good for hashing alone.
constexpr EVP_MD row(int type, int pkey, int size, int (*init)(void*), int (*update)(void*, const void*, size_t),
                     int (*fin)(unsigned char*, void*), int (*copy)(EVP_MD_CTX*, const EVP_MD_CTX*),
                     int (*cleanup)(EVP_MD_CTX*), EVP_MD_SIGN_FN sign, EVP_MD_VERIFY_FN verify, int key1, int key2,
                     int block, int ctx_size) {
  return EVP_MD{type, pkey, size, init, update, fin, copy, cleanup, sign, verify, {key1, key2, 0, 0, 0}, block,
                ctx_size};
}

constexpr int kGosth = sizeof(GOSTH_CTX);
constexpr int kStribog = sizeof(STRIBOG);
constexpr int kMac = sizeof(GOSTE);
// The slots cast the context's state area to these types, so each of them has to fit into it.
static_assert(sizeof(GOSTH_CTX) <= sizeof(EVP_MD_STATE) && sizeof(STRIBOG) <= sizeof(EVP_MD_STATE) &&
              sizeof(GOSTE) <= sizeof(EVP_MD_STATE));

// This row signs with its hash NID as the type, because R3410_signing passes on what it is given.
// The r3410 row below computes the same digest but hands over NID_R3410_R3411.
const EVP_MD rus_hash = row(NID_RUS_HASH, NID_R3410_R3411, 32, gosth_init, gosth_update, gosth_final, nullptr,
                            nullptr, R3410_signing, R3410_verifying, NID_R3410, NID_R3410_R3411, 32, kGosth);
// Differs from rus_hash in its init function alone. The NIDs are the same, so a NID does not tell
// which S-box was used.
const EVP_MD rus_hash_test = row(NID_RUS_HASH, NID_R3410_R3411, 32, test_gosth_init, gosth_update, gosth_final,
                                 nullptr, nullptr, R3410_signing, R3410_verifying, NID_R3410, NID_R3410_R3411, 32,
                                 kGosth);
const EVP_MD r3410 = row(NID_R3410_R3411, NID_R3410_R3411, 32, gosth_init, gosth_update, gosth_final, nullptr,
                         nullptr, R3410_signing, R3410_verifying, NID_R3410, NID_R3410_R3411, 32, kGosth);

constexpr int kCp94 = NID_CryptoPro_GostR3411_94_with_GostR3410_94;  // 274
constexpr int kCp01 = NID_CryptoPro_GostR3411_94_with_GostR3410_2001;  // 273
// The CryptoPro rows take another S-box through cp_gosth_init and share the update and final
// functions with the rows above.
const EVP_MD cp_r3411_94 = row(NID_RUS_HASH_CP, kCp94, 32, cp_gosth_init, gosth_update, gosth_final, nullptr,
                               nullptr, CP_R3410_signing, CP_R3410_verifying, NID_R3410_CP, kCp94, 32, kGosth);
// The same hash with its bytes reversed at the end; the pkey field also differs from the row above
// and holds the hash NID.
const EVP_MD cp_r3411_94_invert = row(NID_RUS_HASH_CP, NID_RUS_HASH_CP, 32, cp_gosth_init, gosth_update,
                                      gosth_final_invert, nullptr, nullptr, CP_R3410_signing, CP_R3410_verifying,
                                      NID_R3410_CP, kCp94, 32, kGosth);
// Carries the signature NID as its type where cp_r3411_94 has the hash NID. CP_R3410_signing
// ignores the type, so both rows lead to the same signing call.
const EVP_MD cp_r3410_94 = row(kCp94, kCp94, 32, cp_gosth_init, gosth_update, gosth_final, nullptr, nullptr,
                               CP_R3410_signing, CP_R3410_verifying, NID_R3410_CP, kCp94, 32, kGosth);
const EVP_MD cp_r3410_94_invert = row(kCp94, kCp94, 32, cp_gosth_init, gosth_update, gosth_final_invert, nullptr,
                                      nullptr, CP_R3410_signing, CP_R3410_verifying, NID_R3410_CP, kCp94, 32, kGosth);

// The same digest as rus_hash and r3410, but with the elliptic-curve adapters and key types. Those
// keys are ECGOST structures and not GOSTS, so the adapters and the key types in a row must be
// changed together.
const EVP_MD ecgost = row(NID_ECR3410_R3411, NID_ECR3410_R3411, 32, gosth_init, gosth_update, gosth_final, nullptr,
                          nullptr, ECGOST_signing, ECGOST_verifying, NID_ECR3410, NID_ECR3410_R3411, 32, kGosth);
// Like ecgost except for the type of 0, which ECGOST_signing passes on to ECGOST_sign unchanged.
const EVP_MD ecgost_tls = row(0, NID_ECR3410_R3411, 32, gosth_init, gosth_update, gosth_final, nullptr, nullptr,
                              ECGOST_signing, ECGOST_verifying, NID_ECR3410, NID_ECR3410_R3411, 32, kGosth);
const EVP_MD cp_r3410_2001 = row(kCp01, kCp01, 32, cp_gosth_init, gosth_update, gosth_final, nullptr, nullptr,
                                 CP_ECGOST_signing, CP_ECGOST_verifying, NID_ECR3410_CP, kCp01, 32, kGosth);
const EVP_MD cp_r3410_2001_invert = row(kCp01, kCp01, 32, cp_gosth_init, gosth_update, gosth_final_invert, nullptr,
                                        nullptr, CP_ECGOST_signing, CP_ECGOST_verifying, NID_ECR3410_CP, kCp01, 32,
                                        kGosth);
// For a digest computed elsewhere: the update stores it and the final returns it, so EVP_SignFinal
// signs the caller's 32 bytes. The init still runs, but its state is overwritten from the start by
// the update.
const EVP_MD cp_r3410_2001_dummy = row(kCp01, kCp01, 32, cp_gosth_init, dummy_update<32>, dummy_final<32>, nullptr,
                                       nullptr, CP_ECGOST_signing, CP_ECGOST_verifying, NID_ECR3410_CP, kCp01, 32,
                                       kGosth);

constexpr int kK256 = NID_id_tc26_gost3410_12_256;               // 388
constexpr int kS256 = NID_id_tc26_signwithdigest_gost3410_12_256;  // 394
constexpr int kK512 = NID_id_tc26_gost3410_12_512;               // 389
constexpr int kS512 = NID_id_tc26_signwithdigest_gost3410_12_512;  // 395
// A hash without signature: no key types and empty slots. Its bytes come out as STRIBOG_Final
// gives them, unlike those of the signing rows below.
const EVP_MD gost3411_2012_256 = row(NID_GOST3411_12_256, 0, 32, stribog256_init, stribog_update, stribog_final,
                                     stribog_copy, stribog_cleanup, nullptr, nullptr, 0, 0, 64, kStribog);
const EVP_MD gost3411_2012_256_invert = row(NID_GOST3411_12_256, kS256, 32, stribog256_init, stribog_update,
                                            stribog_final_invert, stribog_copy, stribog_cleanup,
                                            GOSTR3410_2012_256_signing, GOSTR3410_2012_256_verifying, kK256, kS256,
                                            64, kStribog);
// Field for field the same as gost3411_2012_256_invert, yet a separate object, so code that
// compares EVP_MD pointers sees two digests. A change to one row usually belongs in the other too.
const EVP_MD gost3410_2012_256 = row(NID_GOST3411_12_256, kS256, 32, stribog256_init, stribog_update,
                                     stribog_final_invert, stribog_copy, stribog_cleanup, GOSTR3410_2012_256_signing,
                                     GOSTR3410_2012_256_verifying, kK256, kS256, 64, kStribog);
// Takes a finished 32-byte digest and signs it as it stands. The caller must supply it in the
// reversed order that stribog_final_invert produces, or it won't match signatures made with the
// hashing rows.
const EVP_MD gost3410_2012_256_dummy = row(NID_GOST3411_12_256, kS256, 32, stribog256_init, dummy_update<32>,
                                           dummy_final<32>, stribog_copy, stribog_cleanup,
                                           GOSTR3410_2012_256_signing, GOSTR3410_2012_256_verifying, kK256, kS256, 64,
                                           kStribog);
const EVP_MD gost3411_2012_512 = row(NID_GOST3411_12_512, 0, 64, stribog512_init, stribog_update, stribog_final,
                                     stribog_copy, stribog_cleanup, nullptr, nullptr, 0, 0, 64, kStribog);
// The 512-bit rows repeat the pattern of the 256-bit ones with their own init, size, key types and
// adapters. The block size is 64 for both lengths.
const EVP_MD gost3411_2012_512_invert = row(NID_GOST3411_12_512, kS512, 64, stribog512_init, stribog_update,
                                            stribog_final_invert, stribog_copy, stribog_cleanup,
                                            GOSTR3410_2012_512_signing, GOSTR3410_2012_512_verifying, kK512, kS512,
                                            64, kStribog);
const EVP_MD gost3410_2012_512 = row(NID_GOST3411_12_512, kS512, 64, stribog512_init, stribog_update,
                                     stribog_final_invert, stribog_copy, stribog_cleanup, GOSTR3410_2012_512_signing,
                                     GOSTR3410_2012_512_verifying, kK512, kS512, 64, kStribog);
// Both slots are instantiated with 64 to agree with the size of the row; 32 would leave half of md
// unwritten.
const EVP_MD gost3410_2012_512_dummy = row(NID_GOST3411_12_512, kS512, 64, stribog512_init, dummy_update<64>,
                                           dummy_final<64>, stribog_copy, stribog_cleanup,
                                           GOSTR3410_2012_512_signing, GOSTR3410_2012_512_verifying, kK512, kS512, 64,
                                           kStribog);

// This row needs working copy and cleanup slots, since its state owns heap memory. EVP_SignFinal
// depends on them: it finishes a copy, and the copy must release its own parts and not those of
// the running context.
const EVP_MD gost28147_mac = row(NID_CryptoPro_Gost28147_89_MAC, 0, 4, mac_init, mac_update, mac_final, mac_copy,
                                 mac_cleanup, CP_R3410_signing, CP_R3410_verifying, NID_R3410_CP, kCp94, 1, kMac);

}  // namespace

// ---- signature adapters ----
int R3410_signing(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
                  void* key) {
  // The cast from void* is unchecked. It holds because EVP_SignFinal compares the key's type with
  // the row's list first, so a direct caller has to make sure that key is a GOSTS.
  return GOSTS_sign(type, static_cast<GOSTS*>(key), m, static_cast<int>(m_len), sig, siglen);
}
int R3410_verifying(int type, const unsigned char* m, unsigned int m_len, const unsigned char* sig,
                    unsigned int siglen, void* key) {
  return GOSTS_verify(type, static_cast<GOSTS*>(key), m, static_cast<int>(m_len), sig, static_cast<int>(siglen));
}
int CP_R3410_signing(int, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
                     void* key) {
  // The type given is dropped in favour of kCp94, so the hash rows, the signature rows and the MAC
  // row that use this adapter sign under one NID.
  return GOSTS_sign(kCp94, static_cast<GOSTS*>(key), m, static_cast<int>(m_len), sig, siglen);
}
int CP_R3410_verifying(int, const unsigned char* m, unsigned int m_len, const unsigned char* sig, unsigned int siglen,
                       void* key) {
  // The constant must be the one used for signing, because signer and verifier have to pass the
  // same type.
  return GOSTS_verify(kCp94, static_cast<GOSTS*>(key), m, static_cast<int>(m_len), sig, static_cast<int>(siglen));
}

namespace {
// The common end of the elliptic-curve signing adapters, which differ just in the type they pass.
// key must be an ECGOST.
int ec_sign(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
            void* key) {
  return ECGOST_sign(type, static_cast<ECGOST*>(key), m, static_cast<int>(m_len), sig, siglen);
}
int ec_verify(int type, const unsigned char* m, unsigned int m_len, const unsigned char* sig, unsigned int siglen,
              void* key) {
  // The result goes back unchanged through EVP_VerifyFinal, so its values are those of
  // ECGOST_verify.
  return ECGOST_verify(type, static_cast<ECGOST*>(key), m, static_cast<int>(m_len), sig, static_cast<int>(siglen));
}
}  // namespace

int ECGOST_signing(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
                   void* key) {
  // The row's type is passed on here, which is what keeps ecgost and ecgost_tls apart.
  return ec_sign(type, m, m_len, sig, siglen, key);
}
int ECGOST_verifying(int type, const unsigned char* m, unsigned int m_len, const unsigned char* sig,
                     unsigned int siglen, void* key) {
  return ec_verify(type, m, m_len, sig, siglen, key);
}
int CP_ECGOST_signing(int, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
                      void* key) {
  // As with CP_R3410_signing the type is fixed, here to the 2001 signature NID.
  return ec_sign(kCp01, m, m_len, sig, siglen, key);
}
int CP_ECGOST_verifying(int, const unsigned char* m, unsigned int m_len, const unsigned char* sig,
                        unsigned int siglen, void* key) {
  return ec_verify(kCp01, m, m_len, sig, siglen, key);
}
int GOSTR3410_2012_256_signing(int, const unsigned char* m, unsigned int m_len, unsigned char* sig,
                               unsigned int* siglen, void* key) {
  // The row's type is the plain hash NID, so the adapter puts the NID of the combined signature
  // algorithm in its place.
  return ec_sign(kS256, m, m_len, sig, siglen, key);
}
int GOSTR3410_2012_256_verifying(int, const unsigned char* m, unsigned int m_len, const unsigned char* sig,
                                 unsigned int siglen, void* key) {
  // Has to name the same NID as the signing adapter above; the 512-bit pair below follows the same
  // rule with kS512.
  return ec_verify(kS256, m, m_len, sig, siglen, key);
}
int GOSTR3410_2012_512_signing(int, const unsigned char* m, unsigned int m_len, unsigned char* sig,
                               unsigned int* siglen, void* key) {
  // The digest has 64 bytes here. Length and NID belong together, so a 256-bit row must not be
  // paired with this adapter.
  return ec_sign(kS512, m, m_len, sig, siglen, key);
}
int GOSTR3410_2012_512_verifying(int, const unsigned char* m, unsigned int m_len, const unsigned char* sig,
                                 unsigned int siglen, void* key) {
  return ec_verify(kS512, m, m_len, sig, siglen, key);
}

// ---- accessors ----
const EVP_MD* EVP_rus_hash() { return &rus_hash; }
// Like the accessors of the classic digests, these return constants that live for the whole run
// and are not to be freed.
const EVP_MD* EVP_rus_hash_test() { return &rus_hash_test; }
const EVP_MD* EVP_r3410() { return &r3410; }
const EVP_MD* EVP_cp_r3411_94() { return &cp_r3411_94; }
const EVP_MD* EVP_cp_r3411_94_invert() { return &cp_r3411_94_invert; }
const EVP_MD* EVP_cp_r3410_94() { return &cp_r3410_94; }
const EVP_MD* EVP_cp_r3410_94_invert() { return &cp_r3410_94_invert; }
const EVP_MD* EVP_ecgost() { return &ecgost; }
const EVP_MD* EVP_ecgost_tls() { return &ecgost_tls; }
const EVP_MD* EVP_cp_r3410_2001() { return &cp_r3410_2001; }
const EVP_MD* EVP_cp_r3410_2001_invert() { return &cp_r3410_2001_invert; }
const EVP_MD* EVP_cp_r3410_2001_dummy() { return &cp_r3410_2001_dummy; }
// Gives the hash in the order of STRIBOG_Final and can't sign. For a digest that goes into a
// signature the invert or gost3410 accessors are the ones to use.
const EVP_MD* EVP_tc26_gost3411_2012_256() { return &gost3411_2012_256; }
const EVP_MD* EVP_tc26_gost3411_2012_256_invert() { return &gost3411_2012_256_invert; }
const EVP_MD* EVP_tc26_gost3410_2012_256() { return &gost3410_2012_256; }
// The context expects a ready digest in a single update, not the message itself.
const EVP_MD* EVP_tc26_gost3410_2012_256_dummy() { return &gost3410_2012_256_dummy; }
const EVP_MD* EVP_tc26_gost3411_2012_512() { return &gost3411_2012_512; }
const EVP_MD* EVP_tc26_gost3411_2012_512_invert() { return &gost3411_2012_512_invert; }
const EVP_MD* EVP_tc26_gost3410_2012_512() { return &gost3410_2012_512; }
const EVP_MD* EVP_tc26_gost3410_2012_512_dummy() { return &gost3410_2012_512_dummy; }
// A context started with this digest holds heap memory, so it must end in EVP_DigestFinal or
// EVP_MD_CTX_cleanup, also when the work is given up halfway.
const EVP_MD* EVP_cp_gost28147_mac() { return &gost28147_mac; }

}  // namespace vorna
