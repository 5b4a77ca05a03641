// The key-derivation handle: copy, zero padding, the X9.42 key-encryption
// key, TLS P_hash, the GOST tree KDF and the IKE expansions.
#include <climits>
#include <cstring>
#include <vector>

#include "appservices/hvx_sym.hpp"
#include "core/hvxlib.hpp"
#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "publickey/x942.hpp"

namespace vorna {
namespace {

// Turns one secret key into key material by the kind fixed when the handle is made, and hands the
// result out piece by piece. HVX_KeyDerive pulls the input out of its masked key, runs the copy,
// padding, X9.42, P_hash, tree or IKE expansion and stores the result as a new masked key in
// derived. The getters read that key through take, which moves its read offset, so successive
// calls return successive bytes. Until a derivation has succeeded they fail with a bad-state
// error.
constexpr char kModule[] = "hvx_drv";

// Returns false, which the int functions pass on as 0; callers that report -1 drop it with the
// comma operator. A negative last_error leaves the last error code as it was.
bool bad(int func, int reason, int64_t last_error) {
  HVX_ERR(func, reason);
  if (last_error >= 0) ERR_set_last_error(last_error);
  return false;
}

int hmac_id_of(int id) {
  switch (id) {
    case HVX_KD_TLS_GOSTH: return HVX_MD_GOSTR3411_94;
    case HVX_KD_TLS_CP94: return HVX_MD_GOSTR3411_94_CP;
    case HVX_KD_TLS_256:
    case HVX_KD_GOSTR3411_2012_256:
    case HVX_KD_TREE:
    case HVX_KD_IKE_256:
    case HVX_KD_PRFPLUS_256: return HVX_MD_STRIBOG_256;
    case HVX_KD_TLS_512:
    case HVX_KD_IKE_512:
    case HVX_KD_PRFPLUS_512: return HVX_MD_STRIBOG_512;
    default: return 0;
  }
}

// Needs the IKE kinds to stay one unbroken run of ids ending with HVX_KD_PRFPLUS_512; a kind
// placed inside that run would get the 255-block limit of size_fits.
bool is_ike(int id) { return id >= HVX_KD_IKE_256 && id <= HVX_KD_PRFPLUS_512; }

// Owned bytes, wiped when they go.
struct Secret {
  // Only the storage held at the end is wiped, so a vector that already holds secret bytes must
  // not grow: reallocation would free the old block unwiped. The code here sizes a vector once,
  // then overwrites or swaps it.
  std::vector<unsigned char> b;
  explicit Secret(size_t n = 0) : b(n) {}
  ~Secret() {
    if (!b.empty()) secure_zero(b.data(), b.size());
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
};

// One HMAC over a list of pieces under a keyed context that stays keyed.
struct Mac {
  HMAC_CTX ctx{};
  const EVP_MD* md;
  Mac(const EVP_MD* m, const unsigned char* key, int len) : md(m) { ok = HMAC_Init(&ctx, key, len, md) != 0; }
  ~Mac() { HMAC_cleanup(&ctx); }
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;
  bool ok;
  struct Piece {
    const unsigned char* p;
    size_t n;
  };
  bool run(std::initializer_list<Piece> pieces, unsigned char* out) {
    // The null key restarts the HMAC under the key already in the context, so the constructor's
    // keying serves every block.
    if (!ok || !HMAC_Init(&ctx, nullptr, 0, md)) return false;
    // Empty pieces are skipped, so an absent label, seed or counter may come with a null pointer
    // or length 0 and adds nothing to the MAC.
    for (const Piece& x : pieces)
      if (x.n > 0 && !HMAC_Update(&ctx, x.p, x.n)) return false;
    unsigned int n = 0;
    return HMAC_Final(&ctx, out, &n) != 0;
  }
};

// TLS P_hash.
bool p_hash(const EVP_MD* md, const Secret& secret, const unsigned char* seed, size_t seed_len, unsigned char* out,
            size_t size) {
  Mac mac(md, secret.b.data(), static_cast<int>(secret.b.size()));
  const size_t n = static_cast<size_t>(md->md_size);
  Secret a(n), next(n), block(n);
  if (!mac.run({{seed, seed_len}}, a.b.data())) return false;
  while (size > 0) {
    // Block i is HMAC(secret, A(i) | seed), and A(i+1) = HMAC(secret, A(i)) is computed in the
    // same turn while A(i) is still at hand. With a 32-byte digest and size 80 the turns give 32,
    // 32 and 16 bytes.
    if (!mac.run({{a.b.data(), n}}, next.b.data()) || !mac.run({{a.b.data(), n}, {seed, seed_len}}, block.b.data()))
      return false;
    size_t take = size < n ? size : n;
    std::memcpy(out, block.b.data(), take);
    out += take;
    size -= take;
    a.b.swap(next.b);
  }
  return true;
}

// The fewest big-endian bytes that hold v (1 to 4).
int min_be(uint32_t v, unsigned char* out) {
  // 256 gives n = 2 and the bytes 01 00, 255 the single byte FF, and 0 still gives one byte, 00.
  int n = v > 0xFFFFFF ? 4 : v > 0xFFFF ? 3 : v > 0xFF ? 2 : 1;
  for (int i = 0; i < n; i++) out[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
  return n;
}

// The tree KDF: K(i) = HMAC([i]R | label | 00 | seed | [L]).
bool kdf_tree(const EVP_MD* md, const Secret& key, const BUFFER* label, const unsigned char* seed, size_t seed_len,
              int r, unsigned char* out, size_t size) {
  Mac mac(md, key.b.data(), static_cast<int>(key.b.size()));
  const size_t n = static_cast<size_t>(md->md_size);
  unsigned char l[4];
  // [L] is the output length in bits: 32 bytes give 01 00, 64 bytes give 02 00. It enters every
  // block, so the first 32 bytes of a 64-byte derivation are not those of a 32-byte one.
  int l_len = min_be(static_cast<uint32_t>(size * 8), l);
  const unsigned char zero = 0;
  const unsigned char* lab = label != nullptr ? label->data : nullptr;
  size_t lab_len = label != nullptr && label->data != nullptr ? static_cast<size_t>(label->length) : 0;
  Secret block(n);
  for (uint32_t i = 1; size > 0; i++) {
    unsigned char ctr[4];
    // Big-endian in r bytes: i = 1 is 01 for r = 1 and 00 01 for r = 2. The size rules keep i
    // within r bytes, so no two blocks share a counter.
    for (int k = 0; k < r; k++) ctr[k] = static_cast<unsigned char>(i >> (8 * (r - 1 - k)));
    if (!mac.run({{ctr, static_cast<size_t>(r)},
                  {lab, lab_len},
                  {&zero, 1},
                  {seed, seed_len},
                  {l, static_cast<size_t>(l_len)}},
                 block.b.data()))
      return false;
    size_t take = size < n ? size : n;
    std::memcpy(out, block.b.data(), take);
    out += take;
    size -= take;
  }
  return true;
}

// IKEv1 key material (no counter) or IKEv2 prf+ (a one-byte counter).
bool ipsec_keymat(const EVP_MD* md, const Secret& key, const unsigned char* data, size_t data_len, bool counter,
                  unsigned char* out, size_t size) {
  Mac mac(md, key.b.data(), static_cast<int>(key.b.size()));
  const size_t n = static_cast<size_t>(md->md_size);
  Secret prev(n), block(n);
  for (unsigned i = 1; size > 0; i++) {
    unsigned char c = static_cast<unsigned char>(i);
    // The first block has no predecessor: T1 = HMAC(data | 01), then T2 = HMAC(T1 | data | 02).
    // When counter is false its piece has length 0 and run leaves it out.
    bool ok = i == 1 ? mac.run({{data, data_len}, {&c, counter ? 1u : 0u}}, block.b.data())
                     : mac.run({{prev.b.data(), n}, {data, data_len}, {&c, counter ? 1u : 0u}}, block.b.data());
    if (!ok) return false;
    size_t take = size < n ? size : n;
    std::memcpy(out, block.b.data(), take);
    out += take;
    size -= take;
    prev.b.swap(block.b);
  }
  return true;
}

// The size checks that come before the input is consumed: 8 x size fits an
// int, and the blocks fit the counter of the tree KDF or the IKE expansion.
bool size_fits(const HVX_KEYDERIVE_CTX* ctx, int size) {
  switch (ctx->id) {
    case HVX_KD_COPY:
    case HVX_KD_PAD32:
    case HVX_KD_GOSTR3411_2012_256: return true;  // checked by their own rules
    default: break;
  }
  // The upper bound, 268435455, also keeps the bit count that kdf_tree computes from overflowing.
  if (size < 1 || size > INT_MAX / 8) return false;
  const EVP_MD* md = hvx_hmac_md(ctx->hmac_id);
  long long n = md != nullptr ? md->md_size : 32;
  long long blocks = (size + n - 1) / n;
  // Counting starts at 1, so one counter byte allows 255 blocks: with the 32-byte digest 8160
  // bytes pass, while 8161 need 256 blocks and fail. Four bytes need no test, as the largest size
  // gives 8388608 blocks.
  if (ctx->id == HVX_KD_TREE && ctx->r < 4 && blocks > (1LL << (8 * ctx->r)) - 1) return false;
  // The one-byte counter would wrap to 0 at block 256; the IKE kinds without a counter share the
  // limit.
  if (is_ike(ctx->id) && blocks > 255) return false;
  return true;
}

}  // namespace

HVX_KEYDERIVE_CTX* HVX_KeyDeriveNew(int id) {
  if (id < HVX_KD_COPY || id > HVX_KD_PRFPLUS_512) {
    bad(HVX_F_KEY_DERIVE_NEW, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  auto* ctx = static_cast<HVX_KEYDERIVE_CTX*>(hvx_handle_new(sizeof(HVX_KEYDERIVE_CTX), HVX_KEYDERIVE_CTX_TAG));
  if (ctx == nullptr) {
    bad(HVX_F_KEY_DERIVE_NEW, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
    return nullptr;
  }
  ctx->id = id;
  ctx->hmac_id = hmac_id_of(id);
  // One counter byte is the default and the sole width that HVX_KD_GOSTR3411_2012_256 accepts.
  ctx->r = 1;
  return ctx;
}

// Returns 0 once a label is stored (cmd 0), the width once it is set (cmd 1), and -1 on failure.
// Both settings matter only to the tree KDF kinds.
long HVX_KeyDeriveCtrl(HVX_KEYDERIVE_CTX* ctx, int cmd, long value, const void* data) {
  if (!HVX_check_type(ctx, HVX_KEYDERIVE_CTX_TAG)) return -1;
  switch (cmd) {
    case 0: {
      if (data == nullptr || value < 0 || value >= INT_MAX)
        return bad(HVX_F_KEY_DERIVE_CTRL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT), -1;
      BUFFER_free(ctx->label);
      ctx->label = BUFFER_fill(data, static_cast<int>(value));
      return ctx->label != nullptr ? 0 : -1;
    }
    case 1:
      if (value < 1 || value > 4)
        return bad(HVX_F_KEY_DERIVE_CTRL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT), -1;
      ctx->r = static_cast<int>(value);
      return ctx->r;
    default: return bad(HVX_F_KEY_DERIVE_CTRL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT), -1;
  }
}

// The checks up to size_fits touch neither the key nor an earlier result, so a call refused there
// can be repeated with the same key. Past them the earlier result is dropped and the key used up,
// and a failure leaves the handle without a derived key.
int HVX_KeyDerive(HVX_KEYDERIVE_CTX* ctx, HVX_SECRET_KEY* key, int size, const unsigned char* data, int data_len) {
  if (!HVX_check_type(ctx, HVX_KEYDERIVE_CTX_TAG) || !HVX_check_type(key, HVX_SECRET_KEY_TAG))
    return bad(HVX_F_KEY_DERIVE, ERR_R_INVALID_PARAMETER, -1);
  if (HVX_SECRET_KEY_available(key) < 1) return bad(HVX_F_KEY_DERIVE, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  if (data_len < 0 || (data == nullptr && data_len > 0) || !size_fits(ctx, size))
    return bad(HVX_F_KEY_DERIVE, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  if (data == nullptr) data_len = 0;

  if (ctx->derived != nullptr) HVX_SECRET_KEY_free(ctx->derived);
  ctx->derived = nullptr;

  // The whole input is consumed, whatever follows.
  BUFFER* in = HVX_SECRET_KEY_pull_out(key);
  if (in == nullptr) return bad(HVX_F_KEY_DERIVE, ERR_R_INTERNAL_ERROR, -1);
  Secret input(static_cast<size_t>(in->length));
  std::memcpy(input.b.data(), in->data, input.b.size());
  BUFFER_free(in);

  const size_t dlen = static_cast<size_t>(data_len);
  const EVP_MD* md = hvx_hmac_md(ctx->hmac_id);
  Secret out;
  int expansion = 0;
  bool ok = true;
  try {
    switch (ctx->id) {
      case HVX_KD_COPY: out.b = input.b; break;
      case HVX_KD_PAD32:
        if (size != 32) return bad(HVX_F_KEY_DERIVE, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
        if (input.b.size() >= 32) {
          out.b = input.b;
        } else {
          out.b.assign(32, 0);
          // The zeros go in front, so a big-endian number keeps its value: 20 input bytes land at
          // offsets 12 to 31.
          std::memcpy(out.b.data() + 32 - input.b.size(), input.b.data(), input.b.size());
        }
        break;
      case HVX_KD_X942: {
        out.b.assign(static_cast<size_t>(size), 0);
        ::ASN1_OCTET_STRING* party = nullptr;
        if (data_len >= 1) {
          party = ::ASN1_OCTET_STRING_new();
          if (party == nullptr || !::ASN1_OCTET_STRING_set(party, data, data_len)) {
            ::ASN1_OCTET_STRING_free(party);
            return bad(HVX_F_KEY_DERIVE, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
          }
        }
        ok = X942_kek_generate(EVP_rus_hash(), input.b.data(), static_cast<int>(input.b.size()), NID_GOST28147_WRAP,
                               out.b.data(), size, party) == size;
        ::ASN1_OCTET_STRING_free(party);
        break;
      }
      case HVX_KD_TLS_GOSTH:
      case HVX_KD_TLS_CP94:
      case HVX_KD_TLS_256:
      case HVX_KD_TLS_512:
        out.b.assign(static_cast<size_t>(size), 0);
        // Names the expansion for the extra error record below, which is queued before the one of
        // HVX_KeyDerive.
        expansion = HVX_F_P_HASH;
        ok = p_hash(md, input, data, dlen, out.b.data(), out.b.size());
        break;
      case HVX_KD_GOSTR3411_2012_256:
        // With 32 bytes and a one-byte counter the tree KDF is a single call, HMAC(01 | label | 00
        // | seed | 01 00).
        if (size != 32 || ctx->r != 1) return bad(HVX_F_KEY_DERIVE, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
        [[fallthrough]];
      case HVX_KD_TREE:
        out.b.assign(static_cast<size_t>(size), 0);
        expansion = HVX_F_KDF_TREE;
        ok = kdf_tree(md, input, ctx->label, data, dlen, ctx->r, out.b.data(), out.b.size());
        break;
      default:  // the IKE expansions
        out.b.assign(static_cast<size_t>(size), 0);
        expansion = HVX_F_IPSEC_KEYMAT;
        ok = ipsec_keymat(md, input, data, dlen, ctx->id == HVX_KD_PRFPLUS_256 || ctx->id == HVX_KD_PRFPLUS_512,
                          out.b.data(), out.b.size());
        break;
    }
  } catch (const std::bad_alloc&) {
    return bad(HVX_F_KEY_DERIVE, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
  }
  if (!ok) {
    if (expansion != 0) HVX_ERR(expansion, ERR_R_INTERNAL_ERROR);
    return bad(HVX_F_KEY_DERIVE, ERR_R_INTERNAL_ERROR, -1);
  }
  // The result gets a fresh mask inside derived; the clear bytes in out and input are wiped on
  // return.
  ctx->derived = HVX_SECRET_KEY_init(out.b.data(), static_cast<int>(out.b.size()));
  if (ctx->derived == nullptr) return bad(HVX_F_KEY_DERIVE, ERR_R_INTERNAL_ERROR, -1);
  return 1;
}

int HVX_KeyDeriveGetAvailable(HVX_KEYDERIVE_CTX* ctx) {
  if (!HVX_check_type(ctx, HVX_KEYDERIVE_CTX_TAG)) return -1;
  if (ctx->derived == nullptr)
    return bad(HVX_F_KEY_DERIVE_GET_AVAILABLE, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE), -1;
  return HVX_SECRET_KEY_available(ctx->derived);
}

namespace {

// The next count bytes (0: all left) of the derived key, consumed.
BUFFER* take(HVX_KEYDERIVE_CTX* ctx, int count, int func) {
  if (ctx->derived == nullptr) {
    bad(func, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
    return nullptr;
  }
  // A count of 0 passes this test even when nothing is left; HVX_SECRET_KEY_read then refuses it,
  // and that is reported as an internal error.
  if (count < 0 || count > HVX_SECRET_KEY_available(ctx->derived)) {
    bad(func, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  BUFFER* b = HVX_SECRET_KEY_read(ctx->derived, count, 1);
  if (b == nullptr) bad(func, ERR_R_INTERNAL_ERROR, -1);
  return b;
}

HVX_SECRET_KEY* take_key(HVX_KEYDERIVE_CTX* ctx, int count, int func) {
  BUFFER* b = take(ctx, count, func);
  if (b == nullptr) return nullptr;
  HVX_SECRET_KEY* k = HVX_SECRET_KEY_init(b->data, b->length);
  BUFFER_free(b);
  if (k == nullptr) bad(func, ERR_R_INTERNAL_ERROR, -1);
  return k;
}

}  // namespace

// After a 48-byte derivation, a count of 32 here and then 16 in HVX_KeyDeriveGetIV yield bytes 0
// to 31 and 32 to 47; swapping the calls changes both values. The returned key is a copy that the
// caller frees.
HVX_SECRET_KEY* HVX_KeyDeriveGetSecretKey(HVX_KEYDERIVE_CTX* ctx, int count) {
  if (!HVX_check_type(ctx, HVX_KEYDERIVE_CTX_TAG)) return nullptr;
  return take_key(ctx, count, HVX_F_KEY_DERIVE_GET_SECRET_KEY);
}

HVX_SECRET_KEY* HVX_KeyDeriveGenerateSecretKey(HVX_KEYDERIVE_CTX* ctx, int alg) {
  if (!HVX_check_type(ctx, HVX_KEYDERIVE_CTX_TAG)) return nullptr;
  if (alg != HVX_ALG_GOST28147) {
    bad(HVX_F_KEY_DERIVE_GENERATE_SECRET_KEY, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  return take_key(ctx, 32, HVX_F_KEY_DERIVE_GENERATE_SECRET_KEY);
}

// buf must hold count bytes, or all that HVX_KeyDeriveGetAvailable reports when count is 0; the
// number written is not returned.
int HVX_KeyDeriveGetIV(HVX_KEYDERIVE_CTX* ctx, unsigned char* buf, int count) {
  if (!HVX_check_type(ctx, HVX_KEYDERIVE_CTX_TAG)) return 0;
  if (buf == nullptr) return bad(HVX_F_KEY_DERIVE_GET_IV, ERR_R_INVALID_PARAMETER, -1);
  BUFFER* b = take(ctx, count, HVX_F_KEY_DERIVE_GET_IV);
  if (b == nullptr) return 0;
  std::memcpy(buf, b->data, static_cast<size_t>(b->length));
  BUFFER_free(b);
  return 1;
}

int HVX_KeyDeriveFree(HVX_KEYDERIVE_CTX* ctx) {
  if (!HVX_check_type(ctx, HVX_KEYDERIVE_CTX_TAG)) return 0;
  if (ctx->derived != nullptr) HVX_SECRET_KEY_free(ctx->derived);
  BUFFER_free(ctx->label);
  hvx_handle_free(ctx, sizeof *ctx);
  return 1;
}

}  // namespace vorna
