// The token's state and its control commands (vtoken_control and the
// VTOKEN_CONTROL environment variable).
#include "vtoken_state.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vtoken {

// A name's position is the index that fn_by_name returns, and "fail" and "calls" use it on
// State::fail and State::calls, so the order must not change on its own. The list must also have
// F_COUNT entries: a missing one would be a null pointer in that comparison.
const char* const kFnNames[F_COUNT] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
    "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
    "C_OpenSession", "C_CloseSession", "C_GetSessionInfo", "C_Login", "C_Logout", "C_CreateObject",
    "C_DestroyObject", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_DigestInit", "C_Digest", "C_SignInit", "C_Sign", "C_GenerateKeyPair",
    "C_UnwrapKey", "C_DeriveKey", "C_GenerateRandom"};

namespace {

const CK_MECHANISM_TYPE kAllMechanisms[] = {
    CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, CKM_GOSTR3410_KEY_WRAP, CKM_GOSTR3410_DERIVE, CKM_GOSTR3411,
    VT_CKM_GOSTR3410_512_KEY_PAIR_GEN, VT_CKM_GOSTR3410_512, VT_CKM_GOSTR3410_2012_DERIVE,
    VT_CKM_GOSTR3411_2012_256, VT_CKM_GOSTR3411_2012_512};

void start_token(Token& t, const char* label, const char* serial) {
  t = Token();
  t.label = label;
  t.serial = serial;
}

// Reads decimal, hexadecimal or octal by prefix: "0x10" is 16 and "010" is 8, while "~0" gives the
// largest value. A leading minus is refused because strtoul would wrap "-1" round to a huge
// number. out is written only on success.
bool parse_number(const std::string& s, CK_ULONG& out) {
  if (s == "~0") {
    out = ~0UL;
    return true;
  }
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || s[0] == '-') return false;
  out = v;
  return true;
}

int fn_by_name(const std::string& name) {
  for (int i = 0; i < F_COUNT; ++i)
    if (name == kFnNames[i]) return i;
  return -1;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Clears the value bytes before their memory is released. The private scalar is cleared
// separately, by ~KeyData.
Object::~Object() {
  auto it = attrs.find(CKA_VALUE);
  if (it != attrs.end()) wipe(it->second);
}

// A missing attribute, or one whose value is not exactly one byte long, reads as false.
bool Object::flag(CK_ATTRIBUTE_TYPE t) const {
  auto it = attrs.find(t);
  return it != attrs.end() && it->second.size() == 1 && it->second[0] != 0;
}

CK_ULONG Object::ulong_of(CK_ATTRIBUTE_TYPE t, CK_ULONG dflt) const {
  auto it = attrs.find(t);
  if (it == attrs.end() || it->second.size() != sizeof(CK_ULONG)) return dflt;
  CK_ULONG v;
  std::memcpy(&v, it->second.data(), sizeof v);
  return v;
}

State::State() {
  start_token(tokens[0], VTOKEN_LABEL_A, VTOKEN_SERIAL_A);
  start_token(tokens[1], VTOKEN_LABEL_B, VTOKEN_SERIAL_B);
  mechanisms.assign(std::begin(kAllMechanisms), std::end(kAllMechanisms));
}

State& state() {
  // Never destroyed: the state must outlive every caller at process exit.
  static State* s = new State();
  return *s;
}

// Kept apart from State because "reset" destroys and rebuilds State while this mutex is held.
std::mutex& state_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// Null unless a token is inserted, its slot exists and position is that slot. With token_slot 3
// and slot_count 2, no position matches. The sign test comes before the cast, which would turn -1
// into a huge number.
Token* State::token_in(CK_ULONG position) {
  if (inserted < 0 || token_slot < 0 || position >= slot_count || position != static_cast<CK_ULONG>(token_slot))
    return nullptr;
  return &tokens[inserted];
}

bool State::offers(CK_MECHANISM_TYPE m) const {
  return std::find(mechanisms.begin(), mechanisms.end(), m) != mechanisms.end();
}

// The objects a session owns go with it, and closing the last session on a token logs that token
// out. An unknown handle is ignored.
void State::close_session(CK_SESSION_HANDLE h) {
  auto it = sessions.find(h);
  if (it == sessions.end()) return;
  Token& t = tokens[it->second.token];
  for (auto o = t.objects.begin(); o != t.objects.end();) {
    if (o->second->owner == h)
      o = t.objects.erase(o);
    else
      ++o;
  }
  int which = it->second.token;
  sessions.erase(it);
  bool any = std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) { return s.second.token == which; });
  if (!any) tokens[which].login = Login::none;
}

void State::drop_sessions(bool removed) {
  // Handles are collected first because close_session erases from the map being walked.
  std::vector<CK_SESSION_HANDLE> hs;
  for (auto& [h, s] : sessions) hs.push_back(h);
  for (CK_SESSION_HANDLE h : hs) {
    close_session(h);
    if (removed) removed_sessions.insert(h);
  }
  // close_session logs out a token when its last session ends; this also covers a token that had
  // no session.
  for (Token& t : tokens) t.login = Login::none;
}

// After this, handles held from before the insertion no longer find these objects. Walking the old
// map in order keeps the objects in the same relative order.
void State::renumber(Token& t) {
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<Object>> fresh;
  for (auto& [h, o] : t.objects) {
    o->handle = next_object++;
    fresh.emplace(o->handle, std::move(o));
  }
  t.objects = std::move(fresh);
}

// Objects that no session owns stay in tokens[], so a later insert brings them back under new
// handles.
void State::remove_token() {
  if (inserted < 0) return;
  drop_sessions(true);
  inserted = -1;
}

// Token B starts as a copy of token A whose key pairs have new key values.
static void make_other(State& s) {
  Token& a = s.tokens[0];
  Token& b = s.tokens[1];
  b.objects.clear();
  for (auto& [h, o] : a.objects) {
    if (o->owner != 0) continue;
    auto c = std::make_unique<Object>();
    c->attrs = o->attrs;
    // The KeyData is now shared with token A, which is why the loop below installs a new key
    // instead of changing this one in place.
    c->key = o->key;
    c->handle = s.next_object++;
    b.objects.emplace(c->handle, std::move(c));
  }
  for (auto& [h, o] : b.objects) {
    if (!o->key) continue;
    auto k = std::make_shared<KeyData>();
    if (generate(o->key->kind, o->key->curve, *k) != CKR_OK) continue;
    auto id = o->attrs.find(CKA_ID);
    for (auto& [h2, p] : b.objects) {
      if (p->ulong_of(CKA_CLASS, ~0UL) != CKO_PUBLIC_KEY) continue;
      auto pid = p->attrs.find(CKA_ID);
      bool same_id = (id == o->attrs.end() && pid == p->attrs.end()) ||
                     (id != o->attrs.end() && pid != p->attrs.end() && id->second == pid->second);
      auto pv = p->attrs.find(CKA_VALUE);
      // The public half is found by an equal CKA_ID, two missing ones counting as equal, and by
      // holding the old point. The point keeps pairs with the same id apart. o->key must still be
      // the old key here, so it is replaced after this loop.
      if (same_id && pv != p->attrs.end() && pv->second == o->key->point) pv->second = k->point;
    }
    o->key = k;
  }
  s.have_b = true;
}

// Sessions end first, so their objects are gone before the rest are renumbered. Token B is built
// on its first insertion and then keeps its own content until "reset". "slots" and "token-slot"
// pass the current token to get the effect of a fresh insertion.
void State::insert_token(int which) {
  if (inserted >= 0) drop_sessions(false);
  removed_sessions.clear();
  if (which == 1 && !have_b) make_other(*this);
  inserted = which;
  renumber(tokens[which]);
}

CK_RV control_locked(const std::string& command, std::string& reply) {
  State& s = state();
  std::istringstream in(command);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  if (w.empty()) return CKR_OK;
  const std::string& c = w[0];
  // The bounds leave out the command word: (0, 1) accepts both "insert" and "insert other".
  auto arg_count = [&](std::size_t lo, std::size_t hi) { return w.size() >= lo + 1 && w.size() <= hi + 1; };
  CK_ULONG n = 0;
  if (c == "reset" && arg_count(0, 0)) {
    s.drop_sessions(false);
    s.removed_sessions.clear();
    bool init = s.initialized;
    // Both counters survive so that handles from before the reset are not given out again. State
    // is rebuilt at the same address, so state() goes on returning the right object.
    CK_SESSION_HANDLE ns = s.next_session;
    CK_OBJECT_HANDLE no = s.next_object;
    s.~State();
    new (&s) State();
    s.initialized = init;
    s.next_session = ns;
    s.next_object = no;
  } else if (c == "remove" && arg_count(0, 0)) {
    s.remove_token();
  } else if (c == "insert" && arg_count(0, 1)) {
    if (w.size() == 2 && w[1] != "other") return CKR_ARGUMENTS_BAD;
    s.insert_token(w.size() == 2 ? 1 : 0);
  } else if (c == "fail" && arg_count(2, 3)) {
    int f = fn_by_name(w[1]);
    // Parsed in full before s.fail is written, so a bad number leaves the earlier setting alone.
    // Without a count, left becomes 1.
    CK_ULONG rv = 0, k = 1;
    if (f < 0 || !parse_number(w[2], rv) || (w.size() == 4 && !parse_number(w[3], k))) return CKR_ARGUMENTS_BAD;
    s.fail[f].rv = rv;
    s.fail[f].left = k;
  } else if (c == "logout" && arg_count(0, 0)) {
    for (Token& t : s.tokens) t.login = Login::none;
  } else if ((c == "pin-max" || c == "pin-min") && arg_count(1, 1) && parse_number(w[1], n)) {
    (c == "pin-max" ? s.max_pin : s.min_pin) = n;
  } else if (c == "login-required" && arg_count(1, 1) && (w[1] == "0" || w[1] == "1")) {
    s.login_required = w[1] == "1";
  } else if (c == "category-unknown" && arg_count(1, 1) && (w[1] == "0" || w[1] == "1")) {
    s.category_unknown = w[1] == "1";
  } else if (c == "pinpad" && arg_count(1, 1)) {
    if (w[1] == "off")
      s.pinpad = PinPad::off;
    else if (w[1] == "accept")
      s.pinpad = PinPad::accept;
    else if (w[1] == "refuse")
      s.pinpad = PinPad::refuse;
    else
      return CKR_ARGUMENTS_BAD;
  } else if (c == "slots" && arg_count(1, 1) && parse_number(w[1], n)) {
    if (n > 64) return CKR_ARGUMENTS_BAD;
    // A new slot count affects the token only if the token's own slot appears or vanishes. With
    // token_slot 1, going from 4 slots to 1 does that; going from 4 to 2 does not, and the
    // sessions stay.
    bool had = s.token_slot >= 0 && static_cast<CK_ULONG>(s.token_slot) < s.slot_count;
    bool has = s.token_slot >= 0 && static_cast<CK_ULONG>(s.token_slot) < n;
    s.slot_count = n;
    if (had != has && s.inserted >= 0) s.insert_token(s.inserted);
  } else if (c == "token-slot" && arg_count(1, 1)) {
    long pos = -1;
    if (w[1] != "none") {
      if (!parse_number(w[1], n) || n > 64) return CKR_ARGUMENTS_BAD;
      pos = static_cast<long>(n);
    }
    // Naming the current slot again keeps the sessions; a real move ends them through
    // insert_token.
    if (pos != s.token_slot) {
      s.token_slot = pos;
      if (s.inserted >= 0) s.insert_token(s.inserted);
    }
  } else if (c == "mechanisms" && w.size() >= 2) {
    // Collected aside and assigned at the end, so one bad entry leaves the offered list as it was.
    // "none" passes both branches and gives an empty list.
    std::vector<CK_MECHANISM_TYPE> m;
    if (w.size() == 2 && w[1] == "all") {
      m.assign(std::begin(kAllMechanisms), std::end(kAllMechanisms));
    } else if (!(w.size() == 2 && w[1] == "none")) {
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (!parse_number(w[i], n) || std::find(std::begin(kAllMechanisms), std::end(kAllMechanisms), n) == std::end(kAllMechanisms))
          return CKR_ARGUMENTS_BAD;
        m.push_back(n);
      }
    }
    s.mechanisms = m;
  } else if (c == "cut" && arg_count(2, 2) && parse_number(w[2], n)) {
    std::size_t eq = w[1].find('=');
    if (eq == std::string::npos) return CKR_ARGUMENTS_BAD;
    std::string key = w[1].substr(0, eq), val = w[1].substr(eq + 1);
    CK_ATTRIBUTE_TYPE t = key == "label" ? CKA_LABEL : key == "id" ? CKA_ID : ~0UL;
    if (t == ~0UL) return CKR_ARGUMENTS_BAD;
    Token& tok = s.current();
    for (auto& [h, o] : tok.objects) {
      auto a = o->attrs.find(t);
      auto v = o->attrs.find(CKA_VALUE);
      if (a == o->attrs.end() || text_of(a->second) != val || v == o->attrs.end()) continue;
      // Shortens but does not lengthen: 63 drops the last byte of a 64-byte value, while 100
      // leaves it whole and still succeeds. The search stops at the first matching object that has
      // a CKA_VALUE.
      if (n < v->second.size()) v->second.resize(n);
      return CKR_OK;
    }
    return CKR_ARGUMENTS_BAD;
  } else if (c == "calls" && arg_count(1, 1)) {
    int f = fn_by_name(w[1]);
    if (f < 0) return CKR_ARGUMENTS_BAD;
    reply = std::to_string(s.calls[f]);
  } else if (c == "last-pin-len" && arg_count(0, 0)) {
    reply = std::to_string(s.last_pin_len);
  } else if (c == "sessions" && arg_count(0, 0)) {
    reply = std::to_string(s.sessions.size());
  } else if (c == "session-objects" && arg_count(0, 0)) {
    std::size_t k = 0;
    for (Token& t : s.tokens)
      for (auto& [h, o] : t.objects) k += o->owner != 0;
    reply = std::to_string(k);
  } else {
    // Known commands land here too, when the argument count is wrong or a number tested in their
    // condition does not parse.
    return CKR_ARGUMENTS_BAD;
  }
  return CKR_OK;
}

// Splits at ";" and runs each command; the reply is that of the last query.
static CK_RV control_all(const char* commands, std::string& reply) {
  std::string all = commands != nullptr ? commands : "";
  std::lock_guard<std::mutex> lock(state_mutex());
  std::size_t start = 0;
  // The <= lets an empty tail run as a blank command, so "reset;" succeeds. A failing command ends
  // the list, and the ones before it stay in effect.
  while (start <= all.size()) {
    std::size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    if (CK_RV rv = control_locked(all.substr(start, end - start), reply); rv != CKR_OK) return rv;
    start = end + 1;
  }
  return CKR_OK;
}

// Applies the variable a single time, ahead of the first command given to vtoken_control. Call it
// without holding state_mutex: control_all locks that mutex, and it is not recursive.
void apply_environment() {
  static std::once_flag done;
  std::call_once(done, [] {
    const char* env = std::getenv("VTOKEN_CONTROL");
    if (env == nullptr) return;
    std::string reply;
    if (control_all(env, reply) != CKR_OK) std::fprintf(stderr, "vtoken: bad VTOKEN_CONTROL command in \"%s\"\n", env);
  });
}

}  // namespace vtoken

extern "C" CK_RV vtoken_control(const char* command, char* reply, size_t size) {
  vtoken::apply_environment();
  if (command == nullptr) return CKR_ARGUMENTS_BAD;
  std::string r;
  if (CK_RV rv = vtoken::control_all(command, r); rv != CKR_OK) return rv;
  if (reply == nullptr) return CKR_OK;
  // The commands have already run, so CKR_BUFFER_TOO_SMALL does not mean that nothing changed. The
  // terminating zero counts: the reply "12" needs 3 bytes.
  if (r.size() + 1 > size) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(reply, r.c_str(), r.size() + 1);
  return CKR_OK;
}
