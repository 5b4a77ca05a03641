// The object-identifier registry: the constant table with its three sorted
// indexes, and the table of objects added at run time.
//
// The identifiers under the private arc depend on the build setting
// VORNA_PRIVATE_ARC, so their content octets and their place in the
// identifier index are worked out at compile time: the arc is encoded here,
// joined to the generated suffixes, and the generated (arc-independent) runs
// of the identifier index are merged.
#include "core/obj.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>

#include "core/err.hpp"
#include "core/lhash.hpp"
#include "core/obj_dat.inc"

#ifndef VORNA_PRIVATE_ARC
#error "VORNA_PRIVATE_ARC (the toolkit's private arc) must be defined by the build"
#endif

namespace vorna {

namespace {

namespace t = obj_table;

// ---- The private arc, encoded at compile time ----

constexpr int kMaxArcBytes = 128;

// Content octets of the arc in b[0, n). ok becomes true only at the end of encode_arc, so each
// early return there reports a malformed arc.
struct ArcEncoding {
  unsigned char b[kMaxArcBytes];
  int n;
  bool ok;
};

// Appends the base-128 form of the decimal number s[0, len) plus add (< 100).
constexpr bool put_decimal(ArcEncoding& e, const char* s, int len, int add) {
  // A 120-digit number plus add stays below 2^399, which is 57 groups of seven bits, so a single
  // number fits in g with room to spare.
  constexpr int kMaxDigits = 120;
  if (len <= 0 || len > kMaxDigits) return false;
  int d[kMaxDigits + 1]{};
  int nd = len + 1;  // d[0] takes the carry of add
  for (int i = 0; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    d[i + 1] = s[i] - '0';
  }
  int carry = add;
  // Schoolbook addition from the last digit. For 999 plus 80 the digits become 1, 0, 7, 9, the
  // leading 1 landing in the spare d[0].
  for (int i = nd - 1; i >= 0 && carry != 0; i--) {
    int v = d[i] + carry;
    d[i] = v % 10;
    carry = v / 10;
  }
  unsigned char g[kMaxArcBytes]{};
  int ng = 0;
  // Long division by 128 on the decimal digits; each round yields the next group, lowest first.
  // 1079 gives remainder 55 and quotient 8, then remainder 8 and quotient 0. The value may be far
  // wider than any integer type, which is why it stays in digits.
  for (int start = 0;;) {
    while (start < nd && d[start] == 0) start++;
    if (start == nd) break;
    int rem = 0;
    for (int i = start; i < nd; i++) {
      // rem is at most 127, so v is at most 1279 and the quotient at most 9: each d[i] remains a
      // single decimal digit.
      int v = rem * 10 + d[i];
      d[i] = v / 128;
      rem = v % 128;
    }
    if (ng == kMaxArcBytes) return false;
    g[ng++] = static_cast<unsigned char>(rem);
  }
  // Zero has no groups after the loop but still takes one octet.
  if (ng == 0) g[ng++] = 0;
  if (e.n + ng > kMaxArcBytes) return false;
  // Groups go out highest first, with the top bit set on all but the last. 1079 becomes 0x88 0x37.
  for (int i = ng - 1; i >= 0; i--) e.b[e.n++] = static_cast<unsigned char>(g[i] | (i != 0 ? 0x80 : 0));
  return true;
}

// Turns dotted text into content octets. The first two arcs share one number, first * 40 + second,
// so 2.25 starts with 80 + 25 = 105, the octet 0x69. An empty arc, as in a trailing dot, is
// refused by put_decimal.
constexpr ArcEncoding encode_arc(const char* s) {
  ArcEncoding e{};
  int pos = 0;
  int count = 0;
  int first = 0;
  for (;;) {
    int start = pos;
    while (s[pos] != '\0' && s[pos] != '.') pos++;
    const int len = pos - start;
    if (count == 0) {
      if (len != 1 || s[start] < '0' || s[start] > '2') return e;
      first = s[start] - '0';
    } else if (count == 1) {
      // Under first arcs 0 and 1 the second must stay below 40, or the sum would read as another
      // pair: 0.40 and 1.0 would both give 40.
      if (first < 2 && (len > 2 || (len == 2 && (s[start] - '0') * 10 + (s[start + 1] - '0') >= 40))) return e;
      if (!put_decimal(e, s + start, len, first * 40)) return e;
    } else if (!put_decimal(e, s + start, len, 0)) {
      return e;
    }
    count++;
    if (s[pos] == '\0') break;
    pos++;
  }
  // A single arc has produced no octets, since its number is written together with the second.
  e.ok = count >= 2;
  return e;
}

constexpr ArcEncoding kArc = encode_arc(VORNA_PRIVATE_ARC);
static_assert(kArc.ok, "VORNA_PRIVATE_ARC must be a dotted object identifier such as 2.25.<decimal>");

// In a row, where says how the identifier is stored: 1 is whole in kFixedData, 2 is a suffix that
// needs the arc in front, anything else means no identifier.
constexpr int count_arc_rows() {
  int n = 0;
  for (const t::Row& r : t::kRows) n += r.where == 2 ? 1 : 0;
  return n;
}
constexpr int kArcRows = count_arc_rows();
// Each arc row gets its own copy of the arc, so that data can point to contiguous octets. With a
// 3-octet arc, a 2-octet suffix takes 5 octets here.
constexpr int kArcBytes = kArcRows * kArc.n + static_cast<int>(sizeof(t::kArcSuffix));

struct ArcData {
  unsigned char b[kArcBytes];
  // Start of each entry's octets in b, by NID. Rows not under the arc keep 0, so where has to be
  // checked before this is used.
  int off[NUM_NID];
};

constexpr ArcData make_arc_data() {
  ArcData a{};
  int pos = 0;
  for (int nid = 0; nid < NUM_NID; nid++) {
    const t::Row& r = t::kRows[nid];
    if (r.where != 2) continue;
    a.off[nid] = pos;
    for (int i = 0; i < kArc.n; i++) a.b[pos++] = kArc.b[i];
    for (int i = 0; i < r.len; i++) a.b[pos++] = t::kArcSuffix[r.off + i];
  }
  return a;
}
constexpr ArcData kArcData = make_arc_data();

// ---- The entries and the identifier index ----

constexpr std::array<ASN1_OBJECT, NUM_NID> make_objects() {
  std::array<ASN1_OBJECT, NUM_NID> o{};
  for (int nid = 0; nid < NUM_NID; nid++) {
    const t::Row& r = t::kRows[nid];
    o[nid].sn = r.sn;
    o[nid].ln = r.ln;
    // A zero here at a nonzero index marks an unused number; the NID look-ups test for exactly
    // that.
    o[nid].nid = r.nid;
    o[nid].flags = 0;
    if (r.where == 1) {
      o[nid].length = r.len;
      o[nid].data = t::kFixedData + r.off;
    } else if (r.where == 2) {
      o[nid].length = kArc.n + r.len;
      o[nid].data = kArcData.b + kArcData.off[nid];
    } else {
      o[nid].length = 0;
      o[nid].data = nullptr;
    }
  }
  return o;
}
constexpr std::array<ASN1_OBJECT, NUM_NID> kObjects = make_objects();

// Orders by length first and by octets second, so any 2-octet identifier comes before any 3-octet
// one. The generated runs and id_cmp have to follow the same order, or the searches miss entries.
constexpr int obj_cmp(const ASN1_OBJECT& a, const ASN1_OBJECT& b) {
  if (a.length != b.length) return a.length - b.length;
  for (int i = 0; i < a.length; i++)
    if (a.data[i] != b.data[i]) return a.data[i] - b.data[i];
  return 0;
}

template <size_t N>
constexpr int index_search(const std::array<unsigned short, N>& idx, const ASN1_OBJECT& key) {
  // Halves the range exactly as OBJ_bsearch does. That matters for identifiers held by two
  // entries: make_obj_index uses this function to find which of the two positions a run-time
  // search meets first, so the two midpoint rules must change together.
  int lo = 0;
  int hi = static_cast<int>(N);
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    int c = obj_cmp(key, kObjects[idx[mid]]);
    if (c < 0)
      hi = mid;
    else if (c > 0)
      lo = mid + 1;
    else
      return mid;
  }
  return -1;
}

// Identifiers held by two entries, and the entry a look-up must find.
constexpr int kSharedIds[][2] = {{NID_GOST_28147_89_ParamSetISO, NID_RUS_GAMMAR_CP}, {NID_ZLIB, NID_RLE}};

constexpr std::array<unsigned short, NUM_OBJ> make_obj_index() {
  constexpr int nf = static_cast<int>(std::size(t::kObjFixedIndex));
  constexpr int na = static_cast<int>(std::size(t::kObjArcIndex));
  static_assert(nf + na == NUM_OBJ);
  std::array<unsigned short, NUM_OBJ> idx{};
  int i = 0, j = 0, k = 0;
  while (i < nf || j < na) {
    // A plain merge: both runs must already be in obj_cmp order, and on a tie the fixed entry goes
    // first.
    if (j == na || (i < nf && obj_cmp(kObjects[t::kObjFixedIndex[i]], kObjects[t::kObjArcIndex[j]]) <= 0))
      idx[k++] = t::kObjFixedIndex[i++];
    else
      idx[k++] = t::kObjArcIndex[j++];
  }
  // Of two equal identifiers, the binary search meets one first; put the
  // wanted entry there.
  for (const auto& pair : kSharedIds) {
    // If the search lands on the other entry of the pair, the two swap places. Their identifiers
    // are equal, so the index stays sorted.
    int pos = index_search(idx, kObjects[pair[0]]);
    if (pos >= 0 && idx[pos] != pair[0]) {
      for (int q = 0; q < NUM_OBJ; q++) {
        if (idx[q] == pair[0]) {
          idx[q] = idx[pos];
          idx[pos] = static_cast<unsigned short>(pair[0]);
          break;
        }
      }
    }
  }
  return idx;
}
constexpr std::array<unsigned short, NUM_OBJ> kObjIndex = make_obj_index();

// Checks the merged result at compile time. Equal neighbours are allowed, and looking up the
// second entry of a shared pair must lead to the first.
constexpr bool obj_index_sorted() {
  for (int i = 1; i < NUM_OBJ; i++)
    if (obj_cmp(kObjects[kObjIndex[i - 1]], kObjects[kObjIndex[i]]) > 0) return false;
  for (const auto& pair : kSharedIds) {
    int pos = index_search(kObjIndex, kObjects[pair[1]]);
    if (pos < 0 || kObjIndex[pos] != pair[0]) return false;
  }
  return true;
}
static_assert(obj_index_sorted(), "identifier index out of order");

// ---- Objects added at run time ----

enum AddKind : int { ADD_DATA = 0, ADD_SN = 1, ADD_LN = 2, ADD_NID = 3 };

// One hash record per key. An added object has up to four, for its octets, short name, long name
// and NID, all pointing to the same obj.
struct ADDED_OBJ {
  int type;
  ASN1_OBJECT* obj;
};

// Null until the first object is added and again after OBJ_cleanup; the look-ups take null to mean
// that there are no added objects.
LHASH* added = nullptr;
// Next free NID, just past the constant table. OBJ_cleanup does not reset it, so numbers handed
// out before a clean-up are not given out again.
int new_nid = NUM_NID;

// The key's hash fills the low 30 bits and the record type the two above them. NID 500 under
// ADD_NID gives 0xC00001F4. Octets are XORed in at shifts 0, 3, up to 21 and round again: 0x2A
// 0x03 gives 0x200000 ^ 0x2A ^ 0x18 = 0x200032.
unsigned long add_hash(const void* ca) {
  const auto* a = static_cast<const ADDED_OBJ*>(ca);
  const ASN1_OBJECT* o = a->obj;
  unsigned long ret = 0;
  switch (a->type) {
    case ADD_DATA:
      ret = static_cast<unsigned long>(o->length) << 20;
      for (int i = 0; i < o->length; i++) ret ^= static_cast<unsigned long>(o->data[i]) << ((i * 3) % 24);
      break;
    case ADD_SN:
      ret = lh_strhash(o->sn);
      break;
    case ADD_LN:
      ret = lh_strhash(o->ln);
      break;
    case ADD_NID:
      ret = static_cast<unsigned long>(static_cast<unsigned int>(o->nid));
      break;
    default:
      return 0;
  }
  ret &= 0x3fffffffUL;
  ret |= static_cast<unsigned long>(a->type) << 30;
  return ret;
}

// A missing name sorts before any text and equals another missing one, which keeps null away from
// strcmp.
int name_cmp(const char* a, const char* b) {
  if (a == nullptr) return b == nullptr ? 0 : -1;
  if (b == nullptr) return 1;
  return std::strcmp(a, b);
}

int add_cmp(const void* ca, const void* cb) {
  const auto* a = static_cast<const ADDED_OBJ*>(ca);
  const auto* b = static_cast<const ADDED_OBJ*>(cb);
  // Records of different types never match, even if their hashes collide.
  if (a->type != b->type) return a->type - b->type;
  const ASN1_OBJECT* ao = a->obj;
  const ASN1_OBJECT* bo = b->obj;
  switch (a->type) {
    case ADD_DATA:
      if (ao->length != bo->length) return ao->length < bo->length ? -1 : 1;
      return ao->length > 0 ? std::memcmp(ao->data, bo->data, static_cast<size_t>(ao->length)) : 0;
    case ADD_SN:
      return name_cmp(ao->sn, bo->sn);
    case ADD_LN:
      return name_cmp(ao->ln, bo->ln);
    default:
      // Compared rather than subtracted, since the difference of two ints can overflow.
      return (ao->nid > bo->nid) - (ao->nid < bo->nid);
  }
}

// Wraps the key in a temporary record of the wanted type. Only the field that type compares has to
// be filled in, as find_added_nid does with nid alone.
ADDED_OBJ* find_added(int type, const ASN1_OBJECT* key) {
  if (added == nullptr) return nullptr;
  ADDED_OBJ ad{type, const_cast<ASN1_OBJECT*>(key)};
  return static_cast<ADDED_OBJ*>(lh_retrieve(added, &ad));
}

ADDED_OBJ* find_added_nid(int n) {
  ASN1_OBJECT ob{};
  ob.nid = n;
  return find_added(ADD_NID, &ob);
}

// ---- Binary searches of the constant indexes ----

int sn_cmp(const void* key, const void* elem) {
  // The name goes to strcmp unchecked, so the index may list only entries that have a short name;
  // ln_cmp asks the same of long names.
  return std::strcmp(static_cast<const char*>(key), kObjects[*static_cast<const unsigned short*>(elem)].sn);
}

int ln_cmp(const void* key, const void* elem) {
  return std::strcmp(static_cast<const char*>(key), kObjects[*static_cast<const unsigned short*>(elem)].ln);
}

// Run-time twin of obj_cmp: length first, then octets as unsigned values.
int id_cmp(const void* key, const void* elem) {
  const auto* a = static_cast<const ASN1_OBJECT*>(key);
  const ASN1_OBJECT& b = kObjects[*static_cast<const unsigned short*>(elem)];
  if (a->length != b.length) return a->length < b.length ? -1 : 1;
  return std::memcmp(a->data, b.data, static_cast<size_t>(a->length));
}

// An index element is a position in kObjects, and that position is also the NID.
int index_nid(const void* hit) { return hit == nullptr ? NID_undef : *static_cast<const unsigned short*>(hit); }

// ---- Dotted text ----

// Copies pieces into buf while room remains and counts the whole length.
struct TextSink {
  // pos stays at or below size - 1, which leaves room for the terminator the caller writes, while
  // total keeps counting past the end. With size 4, putting 2 and then .999 stores 2.9 and leaves
  // total at 5.
  char* buf;
  int size;
  int pos;
  long total;

  void put(const char* s) {
    size_t n = std::strlen(s);
    for (size_t i = 0; i < n && pos < size - 1; i++) buf[pos++] = s[i];
    total += static_cast<long>(n);
  }
};

// Writes one sub-identifier, given by its base-128 groups, less `minus`.
// Values of more than 64 bits go through libcrypto's big numbers.
void put_subid(TextSink& out, const unsigned char* p, int n, unsigned long minus, const char* prefix) {
  char tmp[32];
  out.put(prefix);
  if (n <= 9) {  // at most 63 bits
    unsigned long v = 0;
    // Drops the continuation bit and shifts in seven bits at a time: 0x88 0x37 gives 8 * 128 + 55
    // = 1079, and less 80 this prints as 999.
    for (int i = 0; i < n; i++) v = v << 7 | (p[i] & 0x7f);
    // Formatted by hand: this runs for every arc of every identifier shown.
    *std::to_chars(tmp, tmp + sizeof tmp - 1, v - minus).ptr = '\0';
    out.put(tmp);
    return;
  }
  ::BIGNUM* bn = ::BN_new();
  bool ok = bn != nullptr;
  // The first failing step ends the loop, and a question mark is printed in place of the number.
  for (int i = 0; ok && i < n; i++) ok = ::BN_lshift(bn, bn, 7) == 1 && ::BN_add_word(bn, p[i] & 0x7f) == 1;
  if (ok && minus != 0) ok = ::BN_sub_word(bn, minus) == 1;
  char* dec = ok ? ::BN_bn2dec(bn) : nullptr;
  out.put(dec != nullptr ? dec : "?");
  // The text comes from libcrypto's allocator and has to go back to it; the leading colons keep
  // this from meaning the toolkit's own CRYPTO_free.
  if (dec != nullptr) ::CRYPTO_free(dec, __FILE__, __LINE__);
  ::BN_free(bn);
}

// First arc (0, 1 or 2) and the amount to take off the first sub-identifier.
void split_first(const unsigned char* p, int n, int* first, unsigned long* minus) {
  // Two groups or more are at least 128: the first arc is then 2.
  if (n >= 2 || (n == 1 && (p[0] & 0x7f) >= 80)) {
    *first = 2;
    *minus = 80;
    return;
  }
  // A lone group below 80 belongs to first arc 0 or 1: 42 gives first arc 1 and 40 to take off, so
  // it prints as 1.2.
  unsigned long v = n == 1 ? (p[0] & 0x7f) : 0;
  *first = static_cast<int>(v / 40);
  *minus = 40UL * static_cast<unsigned long>(*first);
}

// The test for two or more groups leaves the last one in place, so a value of zero still has a
// digit to print.
bool is_leading_zero_group(const unsigned char* p, int n) { return n >= 2 && p[0] == 0x80; }

}  // namespace

// ---- Look-ups ----

ASN1_OBJECT* OBJ_nid2obj(int n) {
  // Constant NIDs index the table directly and NID_undef has an entry of its own. Numbers outside
  // the table can only belong to added objects.
  if (n >= 0 && n < NUM_NID) {
    if (n != NID_undef && kObjects[n].nid == NID_undef) {
      ERR_put_error(ERR_LIB_OBJ, OBJ_F_OBJ_NID2OBJ, OBJ_R_UNKNOWN_NID, "obj_dat", 275);
      return nullptr;
    }
    return const_cast<ASN1_OBJECT*>(&kObjects[n]);
  }
  // With no object added yet, an unknown number gives NULL without an error entry; once the hash
  // table exists, a miss also queues one.
  if (added == nullptr) return nullptr;
  if (ADDED_OBJ* a = find_added_nid(n)) return a->obj;
  ERR_put_error(ERR_LIB_OBJ, OBJ_F_OBJ_NID2OBJ, OBJ_R_UNKNOWN_NID, "obj_dat", 292);
  return nullptr;
}

const char* OBJ_nid2sn(int n) {
  if (n >= 0 && n < NUM_NID) {
    if (n != NID_undef && kObjects[n].nid == NID_undef) {
      ERR_put_error(ERR_LIB_OBJ, OBJ_F_OBJ_NID2SN, OBJ_R_UNKNOWN_NID, "obj_dat", 307);
      return nullptr;
    }
    // Null for an entry without a short name, and then no error is queued.
    return kObjects[n].sn;
  }
  if (added == nullptr) return nullptr;
  if (ADDED_OBJ* a = find_added_nid(n)) return a->obj->sn;
  ERR_put_error(ERR_LIB_OBJ, OBJ_F_OBJ_NID2SN, OBJ_R_UNKNOWN_NID, "obj_dat", 324);
  return nullptr;
}

const char* OBJ_nid2ln(int n) {
  if (n >= 0 && n < NUM_NID) {
    if (n != NID_undef && kObjects[n].nid == NID_undef) {
      ERR_put_error(ERR_LIB_OBJ, OBJ_F_OBJ_NID2LN, OBJ_R_UNKNOWN_NID, "obj_dat", 339);
      return nullptr;
    }
    return kObjects[n].ln;
  }
  if (added == nullptr) return nullptr;
  if (ADDED_OBJ* a = find_added_nid(n)) return a->obj->ln;
  ERR_put_error(ERR_LIB_OBJ, OBJ_F_OBJ_NID2LN, OBJ_R_UNKNOWN_NID, "obj_dat", 356);
  return nullptr;
}

int OBJ_obj2nid(const ASN1_OBJECT* a) {
  if (a == nullptr) return NID_undef;
  // A NID already in the record is returned without looking at the octets.
  if (a->nid != NID_undef) return a->nid;
  if (a->length <= 0 || a->data == nullptr) return NID_undef;
  // Added objects are searched first, so one that repeats a constant entry's identifier takes
  // precedence over it. The name look-ups below use the same order.
  if (ADDED_OBJ* ad = find_added(ADD_DATA, a)) return ad->obj->nid;
  return index_nid(OBJ_bsearch(a, kObjIndex.data(), NUM_OBJ, sizeof(unsigned short), id_cmp));
}

int OBJ_sn2nid(const char* s) {
  if (s == nullptr) return NID_undef;
  ASN1_OBJECT o{};
  o.sn = s;
  if (ADDED_OBJ* ad = find_added(ADD_SN, &o)) return ad->obj->nid;
  return index_nid(OBJ_bsearch(s, t::kSnIndex, NUM_SN, sizeof(unsigned short), sn_cmp));
}

int OBJ_ln2nid(const char* s) {
  if (s == nullptr) return NID_undef;
  ASN1_OBJECT o{};
  o.ln = s;
  if (ADDED_OBJ* ad = find_added(ADD_LN, &o)) return ad->obj->nid;
  return index_nid(OBJ_bsearch(s, t::kLnIndex, NUM_LN, sizeof(unsigned short), ln_cmp));
}

// Searches the half-open range [l, h) and returns the first equal element it meets, which among
// duplicates need not be the lowest. cmp gets the key first and the element second. The constant
// indexes depend on this exact midpoint for shared identifiers.
const void* OBJ_bsearch(const void* key, const void* base, int num, int size,
                        int (*cmp)(const void* key, const void* elem)) {
  if (num <= 0 || base == nullptr || cmp == nullptr || size <= 0) return nullptr;
  const auto* b = static_cast<const unsigned char*>(base);
  int l = 0;
  int h = num;
  while (l < h) {
    int i = l + (h - l) / 2;  // (l + h) / 2 without overflow
    const unsigned char* p = b + static_cast<size_t>(i) * static_cast<size_t>(size);
    int c = cmp(key, p);
    if (c < 0)
      h = i;
    else if (c > 0)
      l = i + 1;
    else
      return p;
  }
  return nullptr;
}

// ---- Text forms ----

namespace {
// Content octets of a dotted identifier, by libcrypto's encoder; its error
// entries are dropped. Returns the allocated octets or NULL.
unsigned char* encode_dotted(const char* s, int* len) {
  ::ERR_set_mark();
  // With no buffer the encoder just reports the size. That size is passed out even when NULL is
  // returned, so a caller can tell bad text (zero or less) from a failure after the size was known
  // (above zero).
  int n = ::a2d_ASN1_OBJECT(nullptr, 0, s, -1);
  unsigned char* d = nullptr;
  if (n > 0) {
    d = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
    if (d != nullptr && ::a2d_ASN1_OBJECT(d, n, s, -1) != n) {
      std::free(d);
      d = nullptr;
    }
  }
  ::ERR_pop_to_mark();
  *len = n;
  return d;
}
}  // namespace

ASN1_OBJECT* OBJ_txt2obj(const char* s, int no_name) {
  if (s == nullptr) return nullptr;
  if (!no_name) {
    int nid = OBJ_sn2nid(s);
    if (nid == NID_undef) nid = OBJ_ln2nid(s);
    // The result may be a shared registry entry or, further down, a new object. A caller can pass
    // both to ASN1_OBJECT_free, since registry entries have no allocation flags.
    if (nid != NID_undef) return OBJ_nid2obj(nid);
  }
  int len = 0;
  unsigned char* d = encode_dotted(s, &len);
  if (d == nullptr) return nullptr;
  ASN1_OBJECT* o = ASN1_OBJECT_new();
  if (o == nullptr) {
    std::free(d);
    return nullptr;
  }
  // The object takes over d; the flag set below makes ASN1_OBJECT_free release it.
  o->data = d;
  o->length = len;
  o->flags |= ASN1_OBJECT_FLAG_DYNAMIC_DATA;
  return o;
}

int OBJ_txt2nid(const char* s) {
  ASN1_OBJECT* o = OBJ_txt2obj(s, 0);
  // A dotted identifier comes back with NID 0 and is looked up here by its octets. Null text
  // passes through as a null object and ends as NID_undef.
  int nid = OBJ_obj2nid(o);
  ASN1_OBJECT_free(o);
  return nid;
}

// Writes the long name, else the short name, else dotted text, cut to buf_len and terminated. The
// result is the length of the full text, so a value of buf_len or more means it was cut.
int OBJ_obj2txt(char* buf, int buf_len, const ASN1_OBJECT* a, int no_name) {
  if (buf_len < 1 || buf == nullptr) return 0;
  buf[0] = '\0';
  if (a == nullptr || a->data == nullptr || a->length <= 0) return 0;

  if (!no_name) {
    int nid = OBJ_obj2nid(a);
    if (nid != NID_undef) {
      const char* s = OBJ_nid2ln(nid);
      if (s == nullptr) s = OBJ_nid2sn(nid);
      if (s == nullptr) return 0;
      std::strncpy(buf, s, static_cast<size_t>(buf_len));
      buf[buf_len - 1] = '\0';
      size_t n = std::strlen(s);
      return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    }
  }

  // For octets 0x2A 0x86 0x48 the first number, 42, prints as 1.2, and the next, 6 * 128 + 72 =
  // 840, completes 1.2.840.
  TextSink out{buf, buf_len, 0, 0};
  const unsigned char* p = a->data;
  const int len = a->length;
  int idx = 0;
  // First sub-identifier: arcs one and two.
  int start = idx;
  while (idx < len && (p[idx] & 0x80) != 0) idx++;
  // The group without the top bit closes the number and is counted in; if the data ends first,
  // only the groups present count.
  int n = idx < len ? idx - start + 1 : idx - start;
  if (idx < len) idx++;
  // Leading 0x80 groups add nothing to the value.
  const unsigned char* fp = p + start;
  while (is_leading_zero_group(fp, n)) {
    fp++;
    n--;
  }
  int first = 0;
  unsigned long minus = 0;
  split_first(fp, n, &first, &minus);
  char tmp[8];
  *std::to_chars(tmp, tmp + sizeof tmp - 1, first).ptr = '\0';
  out.put(tmp);
  put_subid(out, fp, n, minus, ".");
  // Further complete sub-identifiers; an unfinished last one is dropped.
  while (idx < len) {
    start = idx;
    while (idx < len && (p[idx] & 0x80) != 0) idx++;
    if (idx == len) break;
    idx++;
    const unsigned char* sp = p + start;
    int sn = idx - start;
    // Dropping padding also keeps small values within the nine groups that put_subid handles
    // without big numbers.
    while (is_leading_zero_group(sp, sn)) {
      sp++;
      sn--;
    }
    put_subid(out, sp, sn, 0, ".");
  }
  buf[out.pos] = '\0';
  return out.total > INT_MAX ? INT_MAX : static_cast<int>(out.total);
}

// ---- Records ----

ASN1_OBJECT* ASN1_OBJECT_new() {
  auto* o = static_cast<ASN1_OBJECT*>(std::calloc(1, sizeof(ASN1_OBJECT)));
  if (o == nullptr) {
    ERR_put_error(13, 113, ERR_R_MALLOC_FAILURE, __FILE__, __LINE__);
    return nullptr;
  }
  // Marks just the record as allocated. Whoever attaches strings or octets from malloc must add
  // the matching flag, or they are not released.
  o->flags = ASN1_OBJECT_FLAG_DYNAMIC;
  return o;
}

void ASN1_OBJECT_free(ASN1_OBJECT* a) {
  if (a == nullptr) return;
  if (a->flags & ASN1_OBJECT_FLAG_DYNAMIC_STRINGS) {
    std::free(const_cast<char*>(a->sn));
    std::free(const_cast<char*>(a->ln));
    // The record itself may outlive this call when it is not marked as allocated, so the freed
    // pointers are cleared.
    a->sn = a->ln = nullptr;
  }
  if (a->flags & ASN1_OBJECT_FLAG_DYNAMIC_DATA) {
    std::free(const_cast<unsigned char*>(a->data));
    a->data = nullptr;
  }
  // Last, because the tests above read the flags from this record.
  if (a->flags & ASN1_OBJECT_FLAG_DYNAMIC) std::free(a);
}

ASN1_OBJECT* OBJ_dup(const ASN1_OBJECT* o) {
  if (o == nullptr) {
    VORNA_ERR(ERR_LIB_OBJ, OBJ_F_OBJ_DUP, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  auto* r = static_cast<ASN1_OBJECT*>(std::calloc(1, sizeof(ASN1_OBJECT)));
  if (r == nullptr) {
    VORNA_ERR(ERR_LIB_OBJ, OBJ_F_OBJ_DUP, OBJ_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Set before anything is copied: if a later step fails, ASN1_OBJECT_free releases the parts made
  // so far and skips the rest, which calloc left null.
  r->flags = (o->flags & ~(ASN1_OBJECT_FLAG_DYNAMIC | ASN1_OBJECT_FLAG_DYNAMIC_STRINGS | ASN1_OBJECT_FLAG_DYNAMIC_DATA)) |
             ASN1_OBJECT_FLAG_DYNAMIC | ASN1_OBJECT_FLAG_DYNAMIC_STRINGS | ASN1_OBJECT_FLAG_DYNAMIC_DATA;
  r->nid = o->nid;
  bool ok = true;
  if (o->length > 0 && o->data != nullptr) {
    auto* d = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(o->length)));
    if (d != nullptr) {
      std::memcpy(d, o->data, static_cast<size_t>(o->length));
      r->data = d;
      r->length = o->length;
    } else {
      ok = false;
    }
  }
  if (ok && o->sn != nullptr) ok = (r->sn = ::strdup(o->sn)) != nullptr;
  if (ok && o->ln != nullptr) ok = (r->ln = ::strdup(o->ln)) != nullptr;
  if (!ok) {
    ASN1_OBJECT_free(r);
    VORNA_ERR(ERR_LIB_OBJ, OBJ_F_OBJ_DUP, OBJ_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

// ---- Added objects ----

int OBJ_new_nid(int num) {
  // Reserves num consecutive numbers and returns the first. With new_nid at 500, a call for 3
  // returns 500 and the next call starts at 503.
  int i = new_nid;
  new_nid += num;
  return i;
}

int OBJ_add_object(const ASN1_OBJECT* obj) {
  if (obj == nullptr) return NID_undef;
  if (added == nullptr) {
    added = lh_new(add_hash, add_cmp);
    if (added == nullptr) return NID_undef;
  }
  // The table keeps its own full copy, so the caller's object and strings may go away afterwards.
  ASN1_OBJECT* o = OBJ_dup(obj);
  if (o == nullptr) return NID_undef;
  // The positions match the AddKind values, since k becomes the record type below. Missing parts
  // get no record and so cannot be looked up.
  const bool want[4] = {o->length > 0 && o->data != nullptr, o->sn != nullptr, o->ln != nullptr, true};
  ADDED_OBJ* rec[4] = {};
  for (int k = 0; k < 4; k++) {
    if (!want[k]) continue;
    rec[k] = static_cast<ADDED_OBJ*>(std::malloc(sizeof(ADDED_OBJ)));
    // Every record is allocated before the first insertion, so running out of memory here leaves
    // the table without a half-added object.
    if (rec[k] == nullptr) {
      for (ADDED_OBJ* r : rec) std::free(r);
      ASN1_OBJECT_free(o);
      return NID_undef;
    }
    rec[k]->type = k;
    rec[k]->obj = o;
  }
  int inserted = 0;
  for (ADDED_OBJ* r : rec) {
    if (r == nullptr) continue;
    auto* old = static_cast<ADDED_OBJ*>(lh_insert(added, r));
    if (added->error != 0) {
      std::free(r);
      continue;
    }
    inserted++;
    // A record with the same key has been replaced. Its object is left alone, because other
    // records may still point to it.
    std::free(old);
  }
  if (inserted == 0) {
    ASN1_OBJECT_free(o);
    return NID_undef;
  }
  // With the flags cleared, a caller that frees an object obtained from a look-up does not destroy
  // the table's copy. OBJ_cleanup sets them again.
  o->flags &= ~(ASN1_OBJECT_FLAG_DYNAMIC | ASN1_OBJECT_FLAG_DYNAMIC_STRINGS | ASN1_OBJECT_FLAG_DYNAMIC_DATA);
  return o->nid;
}

int OBJ_create(const char* oid, const char* sn, const char* ln) {
  if (oid == nullptr) return NID_undef;
  int n = 0;
  unsigned char* buf = encode_dotted(oid, &n);
  if (buf == nullptr) {
    // A positive size with no buffer means that the text was well formed and a later step failed;
    // malformed text returns without a toolkit error.
    if (n > 0) ERR_put_error(ERR_LIB_OBJ, OBJ_F_OBJ_CREATE, OBJ_R_MALLOC_FAILURE, "obj_dat", 651);
    return NID_undef;
  }
  // Borrows the names and the octets for the call below, which copies them, so buf can be freed
  // right after. The NID is used up even if the addition fails.
  ASN1_OBJECT tmp{sn, ln, OBJ_new_nid(1), n, buf, 0};
  int nid = OBJ_add_object(&tmp);
  std::free(buf);
  return nid;
}

namespace {
// The clean-up borrows nid as a reference count. An object with four records is set to 0 by this
// pass, counted up to 4 by the second, and freed by the third when the fourth record brings it
// back to 0. Each pass has to finish over the whole table before the next begins, and no NID
// look-up can work in between.
void cleanup_mark(void* d) {
  ASN1_OBJECT* o = static_cast<ADDED_OBJ*>(d)->obj;
  o->nid = 0;
  o->flags |= ASN1_OBJECT_FLAG_DYNAMIC | ASN1_OBJECT_FLAG_DYNAMIC_STRINGS | ASN1_OBJECT_FLAG_DYNAMIC_DATA;
}
void cleanup_count(void* d) { static_cast<ADDED_OBJ*>(d)->obj->nid++; }
void cleanup_release(void* d) {
  auto* a = static_cast<ADDED_OBJ*>(d);
  if (--a->obj->nid == 0) ASN1_OBJECT_free(a->obj);
  std::free(a);
}
}  // namespace

// Ends the life of every added object still in the table, so pointers and names obtained from
// look-ups of them must no longer be used. The constant entries are untouched, and a later
// OBJ_add_object starts a new table.
void OBJ_cleanup() {
  if (added == nullptr) return;
  added->down_load = 0;  // nothing is merged while releasing
  lh_doall(added, cleanup_mark);
  lh_doall(added, cleanup_count);
  lh_doall(added, cleanup_release);
  lh_free(added);
  added = nullptr;
}

int OBJ_create_objects(::BIO* in) {
  if (in == nullptr) return 0;
  char buf[512];
  int num = 0;
  for (;;) {
    int i = ::BIO_gets(in, buf, sizeof buf);
    if (i <= 0) return num;
    buf[sizeof buf - 1] = '\0';
    size_t len = std::strlen(buf);
    // The line end goes; a last line without one keeps all its characters.
    if (len > 0 && buf[len - 1] == '\n') buf[--len] = '\0';
    // An empty line, or one that starts with a space or a sign, ends the list.
    if (!std::isalnum(static_cast<unsigned char>(buf[0]))) return num;
    char* s = buf;
    while (std::isdigit(static_cast<unsigned char>(*s)) || *s == '.') s++;
    char* sn = nullptr;
    char* ln = nullptr;
    if (*s != '\0') {
      // Remembered here and cut later: a terminator written now would stop the scan for the names
      // that follow.
      char* end_oid = s;
      while (std::isspace(static_cast<unsigned char>(*s))) s++;
      if (*s != '\0') {
        sn = s;
        while (*s != '\0' && !std::isspace(static_cast<unsigned char>(*s))) s++;
        if (*s != '\0') {
          *s++ = '\0';
          while (std::isspace(static_cast<unsigned char>(*s))) s++;
          // The long name runs to the end of the line, inner spaces included.
          if (*s != '\0') ln = s;
        }
      }
      *end_oid = '\0';
    }
    // A line that starts with a letter passes the first test but has no identifier, so the cut
    // above emptied it.
    if (buf[0] == '\0') return num;
    if (OBJ_create(buf, sn, ln) == NID_undef) return num;
    num++;
  }
}

// ---- libcrypto's objects ----

::ASN1_OBJECT* OBJ_to_openssl(const ASN1_OBJECT* a) {
  if (a == nullptr || a->data == nullptr || a->length <= 0) return nullptr;
  const size_t n = static_cast<size_t>(a->length);
  // Room for the longest header: the tag, one length-of-length octet and four length octets,
  // enough since the length is a positive int.
  unsigned char hdr[6];
  size_t h = 0;
  hdr[h++] = 0x06;
  if (n < 128) {
    hdr[h++] = static_cast<unsigned char>(n);
  } else {
    // The long form states how many length octets follow, highest first: 200 is written 0x81 0xC8,
    // and 300 is written 0x82 0x01 0x2C.
    int bytes = n > 0xffffff ? 4 : n > 0xffff ? 3 : n > 0xff ? 2 : 1;
    hdr[h++] = static_cast<unsigned char>(0x80 | bytes);
    for (int i = bytes - 1; i >= 0; i--) hdr[h++] = static_cast<unsigned char>(n >> (8 * i));
  }
  auto* der = static_cast<unsigned char*>(std::malloc(h + n));
  if (der == nullptr) return nullptr;
  std::memcpy(der, hdr, h);
  std::memcpy(der + h, a->data, n);
  // The decoder moves this pointer forward, so der keeps the start of the block for the release.
  const unsigned char* p = der;
  ::ERR_set_mark();
  ::ASN1_OBJECT* o = ::d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(h + n));
  ::ERR_pop_to_mark();
  std::free(der);
  return o;
}

ASN1_OBJECT* OBJ_from_openssl(const ::ASN1_OBJECT* o) {
  if (o == nullptr) return nullptr;
  const unsigned char* d = ::OBJ_get0_data(o);
  const size_t n = ::OBJ_length(o);
  // The toolkit's length field is an int, so longer content cannot be represented.
  if (d == nullptr || n == 0 || n > static_cast<size_t>(INT_MAX)) return nullptr;
  // A borrowed view of the octets. NID_undef makes OBJ_obj2nid search by content instead of
  // returning the field.
  ASN1_OBJECT key{nullptr, nullptr, NID_undef, static_cast<int>(n), d, 0};
  int nid = OBJ_obj2nid(&key);
  if (nid != NID_undef) return OBJ_nid2obj(nid);
  ASN1_OBJECT* r = ASN1_OBJECT_new();
  if (r == nullptr) return nullptr;
  // The octets belong to the libcrypto object, so the new object needs a copy to outlive it.
  auto* copy = static_cast<unsigned char*>(std::malloc(n));
  if (copy == nullptr) {
    ASN1_OBJECT_free(r);
    return nullptr;
  }
  std::memcpy(copy, d, n);
  r->data = copy;
  r->length = static_cast<int>(n);
  r->flags |= ASN1_OBJECT_FLAG_DYNAMIC_DATA;
  return r;
}

}  // namespace vorna
