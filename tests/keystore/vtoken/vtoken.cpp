// The PKCS#11 functions of the token. Every call takes the state mutex; the
// GOST steps of C_Sign run after it is released, on a copy of the key, so
// that two threads sign at the same time.
#include "vtoken_state.hpp"

#include <algorithm>
#include <cstring>

namespace vtoken {

namespace {

using Lock = std::unique_lock<std::mutex>;

// Counts the call and answers an injected failure, if one is armed.
CK_RV enter(Fn f) {
  // The caller must hold the state mutex, as the counters and armed failures are shared. The call
  // is counted even when it is refused later. With left = 2 the next two calls of f answer rv and
  // the third goes through.
  State& s = state();
  ++s.calls[f];
  State::Failure& x = s.fail[f];
  if (x.left == 0) return CKR_OK;
  --x.left;
  return x.rv;
}

// PKCS#11 text fields have a fixed width, are filled with blanks and carry no terminating zero.
// "vtoken" in the 16-byte model field becomes six letters and ten blanks; a longer text is cut.
void pad(unsigned char* dst, std::size_t n, const std::string& text) {
  std::memset(dst, ' ', n);
  std::memcpy(dst, text.data(), std::min(n, text.size()));
}

// Slot ids start at VTOKEN_SLOT_BASE, so a caller that mixes up a list index and a slot id gets an
// error as long as the base lies above the index.
CK_SLOT_ID slot_id(CK_ULONG position) { return VTOKEN_SLOT_BASE + position; }

// The position of a slot id, or CKR_SLOT_ID_INVALID.
CK_RV slot_position(CK_SLOT_ID id, CK_ULONG& pos) {
  State& s = state();
  // The lower bound is tested first because the subtraction is unsigned and would wrap for a
  // smaller id. With two slots, base + 1 is position 1 and base + 2 is refused.
  if (id < VTOKEN_SLOT_BASE || id - VTOKEN_SLOT_BASE >= s.slot_count) return CKR_SLOT_ID_INVALID;
  pos = id - VTOKEN_SLOT_BASE;
  return CKR_OK;
}

// Finds the session of a handle and sets out only on success. A removed handle is looked up before
// the live ones, so that it answers CKR_DEVICE_REMOVED and not an invalid handle. The pointer
// leads into the shared session table: use it only under the state mutex and not after the session
// is closed.
CK_RV session_of(CK_SESSION_HANDLE h, Session*& out) {
  State& s = state();
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (s.removed_sessions.count(h) != 0) return CKR_DEVICE_REMOVED;
  auto it = s.sessions.find(h);
  if (it == s.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  out = &it->second;
  return CKR_OK;
}

// A session keeps the index of its token from the time it was opened, so the lookup does not
// depend on what the slot holds now.
Token& token_of(const Session& ss) { return state().tokens[ss.token]; }

// The login is a property of the token, so a login made through one session opens the private
// objects to the others as well. With login_required off, private objects are visible to everyone.
bool user_may_see(const Token& t, const Object& o) {
  return !o.is_private() || !state().login_required || t.login == Login::user;
}

// The object of a handle for this session; a private object needs the user's login.
CK_RV object_of(const Session& ss, CK_OBJECT_HANDLE h, CK_RV invalid, Object*& out) {
  // The search covers the whole token, whichever session made the object. The parameter invalid
  // lets object calls and key calls answer with their own code for an unknown handle. The pointer
  // set in out is owned by the token and holds only under the mutex.
  Token& t = token_of(ss);
  auto it = t.objects.find(h);
  if (it == t.objects.end()) return invalid;
  if (!user_may_see(t, *it->second)) return CKR_USER_NOT_LOGGED_IN;
  out = it->second.get();
  return CKR_OK;
}

// A security officer never meets a read-only session: C_OpenSession refuses one while he is logged
// in, and C_Login refuses him while one exists. That is why the read-only line knows only user and
// public.
CK_STATE state_of(const Session& ss) {
  Login l = token_of(ss).login;
  if (ss.rw()) return l == Login::so ? CKS_RW_SO_FUNCTIONS : l == Login::user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
  return l == Login::user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
}

// read_template demands one byte of 0 or 1 for these types, and flag_in reads the first byte
// without a check of its own. A type read with flag_in must therefore be listed here.
bool is_bool_type(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_SENSITIVE: case CKA_ENCRYPT: case CKA_DECRYPT:
    case CKA_WRAP: case CKA_UNWRAP: case CKA_SIGN: case CKA_SIGN_RECOVER: case CKA_VERIFY: case CKA_VERIFY_RECOVER:
    case CKA_DERIVE: case CKA_EXTRACTABLE: case CKA_LOCAL: case CKA_NEVER_EXTRACTABLE: case CKA_ALWAYS_SENSITIVE:
    case CKA_TRUSTED: case CKA_ALWAYS_AUTHENTICATE: case CKA_WRAP_WITH_TRUSTED: case CKA_COPYABLE:
    case CKA_DESTROYABLE:
      return true;
    default:
      return false;
  }
}

// The same contract for ulong_in, which copies sizeof(CK_ULONG) bytes unchecked. A type found in
// neither list is stored as raw bytes of whatever length was given.
bool is_ulong_type(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_CLASS: case CKA_KEY_TYPE: case CKA_CERTIFICATE_TYPE: case CKA_CERTIFICATE_CATEGORY: case CKA_VALUE_LEN:
    case CKA_KEY_GEN_MECHANISM:
      return true;
    default:
      return false;
  }
}

using Attrs = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

// Reads a caller's template: checked value sizes, a later duplicate wins.
CK_RV read_template(const CK_ATTRIBUTE* t, CK_ULONG n, Attrs& out) {
  // A null template with n = 0 is valid and gives an empty map. On an error, out may already hold
  // the attributes read before it, so callers drop it.
  if (n > 0 && t == nullptr) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < n; ++i) {
    const CK_ATTRIBUTE& a = t[i];
    // With this switch on, the token behaves as one that does not know the category attribute;
    // C_GetAttributeValue follows the same switch.
    if (a.type == CKA_CERTIFICATE_CATEGORY && state().category_unknown) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (a.ulValueLen > 0 && a.pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The limit of 16777216 bytes stands before the copy, so a nonsense length such as
    // CK_UNAVAILABLE_INFORMATION is refused and does not reach the allocation.
    if (a.ulValueLen > (1UL << 24)) return CKR_ATTRIBUTE_VALUE_INVALID;
    const auto* p = static_cast<const unsigned char*>(a.pValue);
    Bytes v(p, p + a.ulValueLen);
    if (is_bool_type(a.type) && (v.size() != 1 || v[0] > 1)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (is_ulong_type(a.type) && v.size() != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
    out[a.type] = std::move(v);
  }
  return CKR_OK;
}

// The bytes are in the order of the host, just as a caller in the same process supplies them, so
// stored and searched values can be compared byte by byte.
Bytes ulong_bytes(CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Copies the value out because a byte buffer promises no alignment for a CK_ULONG. Many callers
// pass the expected value as dflt, so that a missing attribute counts as a match.
CK_ULONG ulong_in(const Attrs& a, CK_ATTRIBUTE_TYPE t, CK_ULONG dflt) {
  auto it = a.find(t);
  if (it == a.end()) return dflt;
  CK_ULONG v;
  std::memcpy(&v, it->second.data(), sizeof v);
  return v;
}

bool flag_in(const Attrs& a, CK_ATTRIBUTE_TYPE t, bool dflt) {
  auto it = a.find(t);
  return it == a.end() ? dflt : it->second[0] != 0;
}

// emplace does nothing when the attribute is already there, so the caller's value wins. Where the
// token must decide, the code assigns with a[type] = value instead.
void set_default(Attrs& a, CK_ATTRIBUTE_TYPE t, Bytes v) { a.emplace(t, std::move(v)); }

const Bytes kTrue = {1};
const Bytes kFalse = {0};

// The kind of a GOST key from its key type and parameter attributes, and its curve.
CK_RV key_kind(const Attrs& a, CK_KEY_TYPE type, Kind& kind, int& curve) {
  // Worked cases: CKK_GOSTR3410 with no digest parameters is g2001, with digest code 2 it is
  // g2012_256, and with code 3 it is refused. VT_CKK_GOSTR3410_512 takes either no digest
  // parameters or code 3. The curve must then be allowed for the kind found.
  auto p = a.find(CKA_GOSTR3410_PARAMS);
  if (p == a.end()) return CKR_TEMPLATE_INCOMPLETE;
  curve = curve_by_der(p->second);
  auto d = a.find(CKA_GOSTR3411_PARAMS);
  int digest = d == a.end() ? 0 : digest_by_der(d->second);
  // Code 0 stands for both a missing and an unknown digest, so the iterator tells them apart:
  // missing is accepted, unknown is an error.
  if (d != a.end() && digest == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (type == CKK_GOSTR3410) {
    if (digest == 3) return CKR_ATTRIBUTE_VALUE_INVALID;
    kind = digest == 2 ? Kind::g2012_256 : Kind::g2001;
  } else if (type == VT_CKK_GOSTR3410_512) {
    if (digest != 0 && digest != 3) return CKR_ATTRIBUTE_VALUE_INVALID;
    kind = Kind::g2012_512;
  } else {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return curve_allowed(kind, curve) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// Whether the session may make an object with these attributes.
CK_RV may_create(const Session& ss, const Attrs& a) {
  // Reads a missing attribute as false, so defaults that are true, such as CKA_PRIVATE of a
  // private key, must be set before this is called.
  if (flag_in(a, CKA_TOKEN, false) && !ss.rw()) return CKR_SESSION_READ_ONLY;
  if (flag_in(a, CKA_PRIVATE, false) && state().login_required && token_of(ss).login != Login::user)
    return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

// Puts the object into the session's token without any check; callers have passed may_create by
// then. The returned reference belongs to the token.
Object& add_object(Session& ss, Attrs a, std::shared_ptr<const KeyData> key) {
  State& s = state();
  auto o = std::make_unique<Object>();
  o->handle = s.next_object++;
  // Owner 0 marks a token object, otherwise it is the handle of the creating session. It has to be
  // worked out before the next line moves the attributes away.
  o->owner = flag_in(a, CKA_TOKEN, false) ? 0 : ss.handle;
  o->attrs = std::move(a);
  o->key = std::move(key);
  // Taken before the unique_ptr is moved into the map. The object itself stays where it is on the
  // heap, so the reference remains valid.
  Object& r = *o;
  token_of(ss).objects.emplace(r.handle, std::move(o));
  return r;
}

// The attributes every key object has, where the caller gave none.
void key_defaults(Attrs& a, CK_OBJECT_CLASS cls) {
  // The order counts: the last two defaults are derived from CKA_LOCAL, CKA_SENSITIVE and
  // CKA_EXTRACTABLE, so those must be settled first. A caller that wants CKA_LOCAL true sets it
  // before calling.
  set_default(a, CKA_MODIFIABLE, kTrue);
  set_default(a, CKA_DERIVE, kFalse);
  set_default(a, CKA_LOCAL, kFalse);
  if (cls == CKO_PUBLIC_KEY) {
    for (CK_ATTRIBUTE_TYPE t : {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_TRUSTED})
      set_default(a, t, kFalse);
    // Public keys stop here, as the sensitivity and extraction attributes below describe only
    // private and secret keys.
    return;
  }
  for (CK_ATTRIBUTE_TYPE t : {CKA_DECRYPT, CKA_SIGN, CKA_UNWRAP, CKA_ALWAYS_AUTHENTICATE}) set_default(a, t, kFalse);
  if (cls == CKO_PRIVATE_KEY) set_default(a, CKA_SIGN_RECOVER, kFalse);
  if (cls == CKO_SECRET_KEY)
    for (CK_ATTRIBUTE_TYPE t : {CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP}) set_default(a, t, kFalse);
  set_default(a, CKA_SENSITIVE, cls == CKO_PRIVATE_KEY ? kTrue : kFalse);
  set_default(a, CKA_EXTRACTABLE, cls == CKO_PRIVATE_KEY ? kFalse : kTrue);
  bool local = flag_in(a, CKA_LOCAL, false);
  // A private key generated with no attributes given is local, sensitive and not extractable, so
  // both history attributes become true. An imported one has CKA_LOCAL false and gets false for
  // both, since its value was known outside the token.
  set_default(a, CKA_ALWAYS_SENSITIVE, local && flag_in(a, CKA_SENSITIVE, false) ? kTrue : kFalse);
  set_default(a, CKA_NEVER_EXTRACTABLE, local && !flag_in(a, CKA_EXTRACTABLE, true) ? kTrue : kFalse);
}

// A secret key made by derivation or unwrap from the caller's template.
CK_RV secret_template(const Session& ss, const CK_ATTRIBUTE* t, CK_ULONG n, Attrs& a) {
  // Checks the template, fills in the defaults and tests the session's rights, all before the
  // caller does any key computation. An empty template gives a public session object of type
  // CKK_GOST28147.
  if (CK_RV rv = read_template(t, n, a); rv != CKR_OK) return rv;
  if (ulong_in(a, CKA_CLASS, CKO_SECRET_KEY) != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
  CK_ULONG kt = ulong_in(a, CKA_KEY_TYPE, CKK_GOST28147);
  if (kt != CKK_GOST28147 && kt != CKK_GENERIC_SECRET) return CKR_TEMPLATE_INCONSISTENT;
  // The result is always 32 bytes long, so a length may be given only if it says so. The value
  // itself comes from the operation and may not stand in the template.
  if (ulong_in(a, CKA_VALUE_LEN, 32) != 32 || a.count(CKA_VALUE) != 0) return CKR_TEMPLATE_INCONSISTENT;
  set_default(a, CKA_CLASS, ulong_bytes(CKO_SECRET_KEY));
  set_default(a, CKA_KEY_TYPE, ulong_bytes(CKK_GOST28147));
  set_default(a, CKA_TOKEN, kFalse);
  set_default(a, CKA_PRIVATE, kFalse);
  // Assigned, not defaulted: the key was not generated on this token, whatever the template says.
  // It must come before key_defaults, which reads it.
  a[CKA_LOCAL] = kFalse;
  key_defaults(a, CKO_SECRET_KEY);
  return may_create(ss, a);
}

// The private key of a handle for an operation that needs the attribute.
CK_RV private_key_for(const Session& ss, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE use, const Object*& out) {
  // Tests the handle and the login, then class and key data, then the permission in use, so a key
  // of the wrong type is reported as such even if it also lacks the permission. The pointer in out
  // is borrowed from the token.
  Object* o = nullptr;
  if (CK_RV rv = object_of(ss, h, CKR_KEY_HANDLE_INVALID, o); rv != CKR_OK) return rv;
  // The fallback ~0UL is no class used here, so an object without a class fails the comparison.
  if (o->ulong_of(CKA_CLASS, ~0UL) != CKO_PRIVATE_KEY || !o->key) return CKR_KEY_TYPE_INCONSISTENT;
  if (!o->flag(use)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  out = o;
  return CKR_OK;
}

// For the calls that take a slot or nothing; those with a session handle get the same test from
// session_of.
CK_RV check_init() { return state().initialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED; }

// Key sizes are in bits; digests have no key and show 0. The table only describes mechanisms:
// which of them are on offer is decided by the mechanism list in the state.
struct MechInfo {
  CK_MECHANISM_TYPE type;
  CK_ULONG min_bits, max_bits;
  CK_FLAGS flags;
};
const MechInfo kMechInfo[] = {
    {CKM_GOSTR3410_KEY_PAIR_GEN, 256, 256, CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410, 256, 256, CKF_SIGN},
    {CKM_GOSTR3410_KEY_WRAP, 256, 512, CKF_UNWRAP},
    {CKM_GOSTR3410_DERIVE, 256, 256, CKF_DERIVE},
    {CKM_GOSTR3411, 0, 0, CKF_DIGEST},
    {VT_CKM_GOSTR3410_512_KEY_PAIR_GEN, 512, 512, CKF_GENERATE_KEY_PAIR},
    {VT_CKM_GOSTR3410_512, 512, 512, CKF_SIGN},
    {VT_CKM_GOSTR3410_2012_DERIVE, 256, 512, CKF_DERIVE},
    {VT_CKM_GOSTR3411_2012_256, 0, 0, CKF_DIGEST},
    {VT_CKM_GOSTR3411_2012_512, 0, 0, CKF_DIGEST},
};

}  // namespace

// ---- general ----

static CK_RV C_Initialize(CK_VOID_PTR args) {
  Lock lk(state_mutex());
  State& s = state();
  CK_RV inj = enter(F_C_Initialize);
  // A module already set up by another user of the process: initialise and say so.
  if (inj != CKR_OK && inj != CKR_CRYPTOKI_ALREADY_INITIALIZED) return inj;
  // Tested after the injected answer, so an injected hard failure wins over the real state and
  // leaves it unchanged.
  if (s.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (args != nullptr) {
    auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
    // PKCS#11 wants all four mutex callbacks or none. Three of them, for example, give 3 here and
    // are refused as bad arguments.
    int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) + (a->LockMutex != nullptr) +
                (a->UnlockMutex != nullptr);
    if (a->pReserved != nullptr || (given != 0 && given != 4)) return CKR_ARGUMENTS_BAD;
    // The module locks with its own mutex, which CKF_OS_LOCKING_OK allows;
    // without that flag it would have to use the given callbacks.
    if (given == 4 && (a->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
  }
  s.initialized = true;
  // Here inj is either CKR_OK or the injected CKR_CRYPTOKI_ALREADY_INITIALIZED; in both cases the
  // module is ready for use.
  return inj;
}

static CK_RV C_Finalize(CK_VOID_PTR reserved) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_Finalize); rv != CKR_OK) return rv;
  State& s = state();
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  s.drop_sessions(false);
  // Handles of removed sessions are forgotten too. After a new C_Initialize they would otherwise
  // still answer CKR_DEVICE_REMOVED instead of an invalid handle.
  s.removed_sessions.clear();
  s.initialized = false;
  return CKR_OK;
}

static CK_RV C_GetInfo(CK_INFO_PTR info) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_GetInfo); rv != CKR_OK) return rv;
  if (CK_RV rv = check_init(); rv != CKR_OK) return rv;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  // Clearing the structure first gives the flags and other fields not set below a defined value of
  // zero.
  std::memset(info, 0, sizeof *info);
  info->cryptokiVersion = {2, 40};
  pad(info->manufacturerID, sizeof info->manufacturerID, "vorna tests");
  pad(info->libraryDescription, sizeof info->libraryDescription, "vtoken GOST test token");
  info->libraryVersion = {1, 0};
  return CKR_OK;
}

// ---- slots and tokens ----

static CK_RV C_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_GetSlotList); rv != CKR_OK) return rv;
  if (CK_RV rv = check_init(); rv != CKR_OK) return rv;
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  State& s = state();
  std::vector<CK_SLOT_ID> ids;
  // With present set, empty slots are left out, so the ids need not be consecutive.
  for (CK_ULONG i = 0; i < s.slot_count; ++i)
    if (!present || s.token_in(i) != nullptr) ids.push_back(slot_id(i));
  if (list == nullptr) {
    *count = ids.size();
    return CKR_OK;
  }
  // The usual two-step call: a null list asks for the number, and a short one is answered with the
  // number needed. With two slots and *count = 1 the caller gets *count = 2 and an untouched list.
  if (*count < ids.size()) {
    *count = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(ids.begin(), ids.end(), list);
  *count = ids.size();
  return CKR_OK;
}

static CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_GetSlotInfo); rv != CKR_OK) return rv;
  if (CK_RV rv = check_init(); rv != CKR_OK) return rv;
  CK_ULONG pos = 0;
  if (CK_RV rv = slot_position(id, pos); rv != CKR_OK) return rv;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  std::memset(info, 0, sizeof *info);
  pad(info->slotDescription, sizeof info->slotDescription, "vtoken slot " + std::to_string(pos));
  pad(info->manufacturerID, sizeof info->manufacturerID, "vorna tests");
  // An empty slot is a valid answer here, shown by the missing flag, whereas token_for_slot turns
  // it into an error.
  info->flags = CKF_REMOVABLE_DEVICE | (state().token_in(pos) != nullptr ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return CKR_OK;
}

// Separates an unknown slot from a known slot that is empty, and sets t to null in the latter
// case.
static CK_RV token_for_slot(CK_SLOT_ID id, Token*& t) {
  CK_ULONG pos = 0;
  if (CK_RV rv = slot_position(id, pos); rv != CKR_OK) return rv;
  t = state().token_in(pos);
  return t != nullptr ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

static CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_GetTokenInfo); rv != CKR_OK) return rv;
  if (CK_RV rv = check_init(); rv != CKR_OK) return rv;
  Token* t = nullptr;
  if (CK_RV rv = token_for_slot(id, t); rv != CKR_OK) return rv;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  State& s = state();
  std::memset(info, 0, sizeof *info);
  pad(info->label, sizeof info->label, t->label);
  pad(info->manufacturerID, sizeof info->manufacturerID, "vorna tests");
  pad(info->model, sizeof info->model, "vtoken");
  pad(info->serialNumber, sizeof info->serialNumber, t->serial);
  CK_FLAGS f = CKF_RNG | CKF_TOKEN_INITIALIZED;
  if (s.login_required) f |= CKF_LOGIN_REQUIRED;
  if (t->user_pin_initialized) f |= CKF_USER_PIN_INITIALIZED;
  // The flag tells the application that it may pass a null PIN. It is shown for a refusing pin pad
  // too, so that a cancelled entry can be played through.
  if (s.pinpad != PinPad::off) f |= CKF_PROTECTED_AUTHENTICATION_PATH;
  // Three wrong PINs lock the token. One wrong PIN therefore shows only the low count, two add the
  // final-try flag, and a locked token shows the locked flag alone.
  if (t->locked())
    f |= CKF_USER_PIN_LOCKED;
  else if (t->wrong_pins == 2)
    f |= CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;
  else if (t->wrong_pins == 1)
    f |= CKF_USER_PIN_COUNT_LOW;
  info->flags = f;
  // Sessions are matched by the address of their token, so those opened on a token that is no
  // longer in the slot are not counted.
  CK_ULONG open = 0, rw = 0;
  for (auto& [h, ss] : s.sessions)
    if (&s.tokens[ss.token] == t) {
      ++open;
      rw += ss.rw();
    }
  // CK_EFFECTIVELY_INFINITE means there is no limit, and CK_UNAVAILABLE_INFORMATION below means
  // the token does not tell.
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = open;
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulRwSessionCount = rw;
  info->ulMaxPinLen = s.max_pin;
  info->ulMinPinLen = s.min_pin;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return CKR_OK;
}

static CK_RV C_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_GetMechanismList); rv != CKR_OK) return rv;
  if (CK_RV rv = check_init(); rv != CKR_OK) return rv;
  Token* t = nullptr;
  if (CK_RV rv = token_for_slot(id, t); rv != CKR_OK) return rv;
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  // The list comes from the state and not from kMechInfo, so a test can take a mechanism away from
  // the token.
  const auto& m = state().mechanisms;
  if (list == nullptr) {
    *count = m.size();
    return CKR_OK;
  }
  if (*count < m.size()) {
    *count = m.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(m.begin(), m.end(), list);
  *count = m.size();
  return CKR_OK;
}

static CK_RV C_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_GetMechanismInfo); rv != CKR_OK) return rv;
  if (CK_RV rv = check_init(); rv != CKR_OK) return rv;
  Token* t = nullptr;
  if (CK_RV rv = token_for_slot(id, t); rv != CKR_OK) return rv;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  // Must come before the table search: a mechanism that was withdrawn still has its row there.
  if (!state().offers(type)) return CKR_MECHANISM_INVALID;
  for (const MechInfo& m : kMechInfo)
    if (m.type == type) {
      info->ulMinKeySize = m.min_bits;
      info->ulMaxKeySize = m.max_bits;
      info->flags = m.flags;
      return CKR_OK;
    }
  return CKR_MECHANISM_INVALID;
}

static CK_RV C_InitToken(CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len, CK_UTF8CHAR_PTR label) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_InitToken); rv != CKR_OK) return rv;
  if (CK_RV rv = check_init(); rv != CKR_OK) return rv;
  Token* t = nullptr;
  if (CK_RV rv = token_for_slot(id, t); rv != CKR_OK) return rv;
  State& s = state();
  if (label == nullptr || (pin == nullptr && pin_len != 0)) return CKR_ARGUMENTS_BAD;
  // A session on this token blocks the initialisation, since the objects and the login data it
  // relies on are about to go.
  for (auto& [h, ss] : s.sessions)
    if (&s.tokens[ss.token] == t) return CKR_SESSION_EXISTS;
  // A null PIN means entry on the pin pad, which succeeds only in its accepting mode; a given PIN
  // is compared with the security officer's.
  if (pin == nullptr ? s.pinpad != PinPad::accept : std::string(reinterpret_cast<char*>(pin), pin_len) != t->so_pin)
    return CKR_PIN_INCORRECT;
  // The label is 32 bytes, filled with blanks and not terminated, so the length is fixed here. The
  // trailing blanks are cut off, and pad puts them back in C_GetTokenInfo.
  std::string l(reinterpret_cast<char*>(label), 32);
  while (!l.empty() && l.back() == ' ') l.pop_back();
  t->label = l;
  // All objects and the user PIN go, while the officer's PIN stays. Until C_InitPIN sets a new
  // PIN, a user login answers CKR_USER_PIN_NOT_INITIALIZED.
  t->objects.clear();
  t->user_pin.clear();
  t->user_pin_initialized = false;
  t->wrong_pins = 0;
  return CKR_OK;
}

// A null PIN becomes the empty string. Callers have already refused a null pointer with a length
// other than zero.
static std::string pin_text(CK_UTF8CHAR_PTR pin, CK_ULONG n) {
  return pin == nullptr ? std::string() : std::string(reinterpret_cast<char*>(pin), n);
}

static CK_RV C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_InitPIN); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  // This state already implies a read/write session, so no separate test for that is needed.
  if (state_of(*ss) != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  if (pin == nullptr && pin_len != 0) return CKR_ARGUMENTS_BAD;
  Token& t = token_of(*ss);
  t.user_pin = pin_text(pin, pin_len);
  t.user_pin_initialized = true;
  // A new PIN starts with a full set of tries.
  t.wrong_pins = 0;
  return CKR_OK;
}

// Checks the user PIN; three wrong ones in a row lock it.
static CK_RV check_user_pin(Token& t, CK_UTF8CHAR_PTR pin, CK_ULONG n) {
  State& s = state();
  // Tested before the PIN itself, so even the right PIN does not help once the token is locked.
  if (t.locked()) return CKR_PIN_LOCKED;
  // The pin pad decides only when no PIN was passed in, and its answer leaves the count alone: a
  // cancelled entry is not a wrong PIN.
  if (pin == nullptr && s.pinpad != PinPad::off) return s.pinpad == PinPad::accept ? CKR_OK : CKR_FUNCTION_CANCELED;
  if (pin_text(pin, n) != t.user_pin) {
    ++t.wrong_pins;
    return CKR_PIN_INCORRECT;
  }
  // Only wrong PINs in a row count: after wrong, wrong, right the user has all tries again.
  t.wrong_pins = 0;
  return CKR_OK;
}

static CK_RV C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len, CK_UTF8CHAR_PTR new_pin,
                      CK_ULONG new_len) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_SetPIN); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  if ((old_pin == nullptr && old_len != 0) || (new_pin == nullptr && new_len != 0)) return CKR_ARGUMENTS_BAD;
  if (!ss->rw()) return CKR_SESSION_READ_ONLY;
  Token& t = token_of(*ss);
  // Whose PIN is changed depends on the login. The officer changes his own; otherwise, even with
  // nobody logged in, it is the user's. A wrong officer PIN is not counted.
  if (t.login == Login::so) {
    if (pin_text(old_pin, old_len) != t.so_pin) return CKR_PIN_INCORRECT;
    t.so_pin = pin_text(new_pin, new_len);
    return CKR_OK;
  }
  if (CK_RV rv = check_user_pin(t, old_pin, old_len); rv != CKR_OK) return rv;
  // With a null new PIN the call succeeds but the stored PIN stays as it is, for there is no text
  // to store.
  if (new_pin != nullptr) t.user_pin = pin_text(new_pin, new_len);
  return CKR_OK;
}

// ---- sessions ----

static CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_OpenSession); rv != CKR_OK) return rv;
  if (CK_RV rv = check_init(); rv != CKR_OK) return rv;
  Token* t = nullptr;
  if (CK_RV rv = token_for_slot(id, t); rv != CKR_OK) return rv;
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  // PKCS#11 keeps this flag for historical reasons and requires it to be set in each call.
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  // The counterpart of the test in C_Login: together they keep an officer login and read-only
  // sessions apart.
  if ((flags & CKF_RW_SESSION) == 0 && t->login == Login::so) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  State& s = state();
  Session ss;
  ss.handle = s.next_session++;
  ss.slot = id;
  ss.flags = flags & (CKF_RW_SESSION | CKF_SERIAL_SESSION);
  // Binds the session to the token that is inserted now. token_of follows this index, while the
  // slot id is only reported back.
  ss.token = s.inserted;
  s.sessions.emplace(ss.handle, ss);
  *out = ss.handle;
  return CKR_OK;
}

static CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_CloseSession); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  // Last use of the session: ss must not be touched after this.
  state().close_session(h);
  return CKR_OK;
}

static CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_GetSessionInfo); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  info->slotID = ss->slot;
  info->state = state_of(*ss);
  info->flags = ss->flags;
  info->ulDeviceError = 0;
  return CKR_OK;
}

static CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE who, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  Lock lk(state_mutex());
  State& s = state();
  // Stored before anything can fail, so a test can see which PIN length was passed even when the
  // login is refused.
  s.last_pin_len = pin_len;
  if (CK_RV rv = enter(F_C_Login); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  if (pin == nullptr && pin_len != 0) return CKR_ARGUMENTS_BAD;
  Token& t = token_of(*ss);
  if (who != CKU_USER && who != CKU_SO) return CKR_USER_TYPE_INVALID;
  Login want = who == CKU_USER ? Login::user : Login::so;
  // The login is shared by all sessions of the token, so it may have been made through another
  // handle.
  if (t.login == want) return CKR_USER_ALREADY_LOGGED_IN;
  if (t.login != Login::none) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  if (want == Login::so) {
    // A read-only session on this token keeps the officer out; sessions of other tokens do not
    // matter.
    for (auto& [k, x] : s.sessions)
      if (x.token == ss->token && !x.rw()) return CKR_SESSION_READ_ONLY_EXISTS;
    bool ok = pin == nullptr ? s.pinpad == PinPad::accept : pin_text(pin, pin_len) == t.so_pin;
    if (!ok) return CKR_PIN_INCORRECT;
  } else {
    // Comes before the PIN check, so a login without any PIN set does not use up a try.
    if (!t.user_pin_initialized) return CKR_USER_PIN_NOT_INITIALIZED;
    if (CK_RV rv = check_user_pin(t, pin, pin_len); rv != CKR_OK) return rv;
  }
  t.login = want;
  return CKR_OK;
}

static CK_RV C_Logout(CK_SESSION_HANDLE h) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_Logout); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  Token& t = token_of(*ss);
  if (t.login == Login::none) return CKR_USER_NOT_LOGGED_IN;
  // Ends the login for all sessions of the token. Where a login is required, object_of refuses
  // private objects from here on.
  t.login = Login::none;
  return CKR_OK;
}

// ---- objects ----

static CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_CreateObject); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  Attrs a;
  if (CK_RV rv = read_template(tmpl, n, a); rv != CKR_OK) return rv;
  // The class has no default, because the checks below depend on it.
  if (a.count(CKA_CLASS) == 0) return CKR_TEMPLATE_INCOMPLETE;
  CK_OBJECT_CLASS cls = ulong_in(a, CKA_CLASS, 0);
  std::shared_ptr<KeyData> key;
  switch (cls) {
    case CKO_DATA:
      break;
    case CKO_CERTIFICATE:
      if (a.count(CKA_CERTIFICATE_TYPE) == 0) return CKR_TEMPLATE_INCOMPLETE;
      // A certificate of another type is taken without value and subject.
      if (ulong_in(a, CKA_CERTIFICATE_TYPE, 0) == CKC_X_509 && (a.count(CKA_VALUE) == 0 || a.count(CKA_SUBJECT) == 0))
        return CKR_TEMPLATE_INCOMPLETE;
      break;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: {
      if (a.count(CKA_KEY_TYPE) == 0 || a.count(CKA_VALUE) == 0) return CKR_TEMPLATE_INCOMPLETE;
      Kind kind;
      int curve = -1;
      if (CK_RV rv = key_kind(a, ulong_in(a, CKA_KEY_TYPE, 0), kind, curve); rv != CKR_OK) return rv;
      Bytes& v = a[CKA_VALUE];
      if (cls == CKO_PUBLIC_KEY) {
        // A public key is stored as its bare point, so the length must fit the kind exactly. The
        // value remains a readable attribute and no KeyData is made.
        if (v.size() != point_size(kind)) return CKR_ATTRIBUTE_VALUE_INVALID;
        a[CKA_LOCAL] = kFalse;
        break;
      }
      // Set ahead of the general defaults, since an imported private key is private unless the
      // template says otherwise, and may_create has to see that before the key is read.
      set_default(a, CKA_PRIVATE, kTrue);
      if (CK_RV rv = may_create(*ss, a); rv != CKR_OK) return rv;
      key = std::make_shared<KeyData>();
      // The result is held back until the clear value has been wiped and removed, so this happens
      // for a refused key too.
      CK_RV rv = import_private(kind, curve, v, *key);
      // v refers into the map, so the wipe must come before the erase. From then on the key exists
      // only as KeyData and cannot be read as an attribute.
      wipe(v);
      a.erase(CKA_VALUE);
      if (rv != CKR_OK) return rv;
      a[CKA_LOCAL] = kFalse;
      break;
    }
    case CKO_SECRET_KEY:
      if (a.count(CKA_KEY_TYPE) == 0) return CKR_TEMPLATE_INCOMPLETE;
      a[CKA_LOCAL] = kFalse;
      break;
    default:
      return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  set_default(a, CKA_TOKEN, kFalse);
  set_default(a, CKA_PRIVATE, kFalse);
  if (cls != CKO_DATA && cls != CKO_CERTIFICATE) key_defaults(a, cls);
  // For a private key this is the second test, now with all defaults in place; for the other
  // classes it is the only one.
  if (CK_RV rv = may_create(*ss, a); rv != CKR_OK) return rv;
  *out = add_object(*ss, std::move(a), std::move(key)).handle;
  return CKR_OK;
}

static CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_DestroyObject); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  Object* o = nullptr;
  if (CK_RV rv = object_of(*ss, oh, CKR_OBJECT_HANDLE_INVALID, o); rv != CKR_OK) return rv;
  // Only token objects need a read/write session; a session object can be destroyed from a
  // read-only one.
  if (o->owner == 0 && !ss->rw()) return CKR_SESSION_READ_ONLY;
  // A signature already started is not disturbed, as its session shares the key data. Handles left
  // in a running search are skipped by C_FindObjects.
  token_of(*ss).objects.erase(oh);
  return CKR_OK;
}

// Whether CKA_VALUE of the object stays inside the token.
static bool value_hidden(const Object& o) {
  // A private key's value is never shown. A secret key's is hidden if it is sensitive or not
  // extractable; with the defaults it is neither, so a derived key can be read back. The other
  // classes are open.
  CK_ULONG cls = o.ulong_of(CKA_CLASS, ~0UL);
  if (cls == CKO_PRIVATE_KEY) return true;
  return cls == CKO_SECRET_KEY && (o.flag(CKA_SENSITIVE) || !o.flag(CKA_EXTRACTABLE));
}

static CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_GetAttributeValue); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  Object* o = nullptr;
  if (CK_RV rv = object_of(*ss, oh, CKR_OBJECT_HANDLE_INVALID, o); rv != CKR_OK) return rv;
  if (n > 0 && tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV result = CKR_OK;
  // Marks the attribute as unavailable and keeps the first error, while the loop goes on. One
  // refused attribute thus does not stop the others from being filled in.
  auto fail = [&](CK_ATTRIBUTE& a, CK_RV rv) {
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    if (result == CKR_OK) result = rv;
  };
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_ATTRIBUTE& a = tmpl[i];
    auto it = o->attrs.find(a.type);
    if (a.type == CKA_CERTIFICATE_CATEGORY && state().category_unknown) {
      fail(a, CKR_ATTRIBUTE_TYPE_INVALID);
    } else if (a.type == CKA_VALUE && value_hidden(*o)) {
      fail(a, CKR_ATTRIBUTE_SENSITIVE);
    } else if (it == o->attrs.end()) {
      fail(a, CKR_ATTRIBUTE_TYPE_INVALID);
    } else if (a.pValue == nullptr) {
      // A null buffer asks for the length only. A caller usually does this first and then comes
      // again with a buffer of that size.
      a.ulValueLen = it->second.size();
    } else if (a.ulValueLen < it->second.size()) {
      fail(a, CKR_BUFFER_TOO_SMALL);
    } else {
      // The test for empty avoids a memcpy from the null pointer that an empty vector may return.
      if (!it->second.empty()) std::memcpy(a.pValue, it->second.data(), it->second.size());
      a.ulValueLen = it->second.size();
    }
  }
  return result;
}

static CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_SetAttributeValue); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  Object* o = nullptr;
  if (CK_RV rv = object_of(*ss, oh, CKR_OBJECT_HANDLE_INVALID, o); rv != CKR_OK) return rv;
  Attrs a;
  if (CK_RV rv = read_template(tmpl, n, a); rv != CKR_OK) return rv;
  if (o->owner == 0 && !ss->rw()) return CKR_SESSION_READ_ONLY;
  // All attributes are checked before the first is written, so a refused template changes nothing.
  for (auto& [t, v] : a) {
    // These may be named as long as the value is the one already stored. CKA_VALUE of an object
    // with key data was never stored as an attribute, so naming it is refused in any case.
    if (t == CKA_CLASS || t == CKA_KEY_TYPE || t == CKA_TOKEN || t == CKA_PRIVATE || t == CKA_LOCAL ||
        t == CKA_GOSTR3410_PARAMS || (t == CKA_VALUE && o->key))
      if (o->attrs.count(t) == 0 || o->attrs[t] != v) return CKR_ATTRIBUTE_READ_ONLY;
  }
  for (auto& [t, v] : a) o->attrs[t] = v;
  return CKR_OK;
}

static CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_FindObjectsInit); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  if (ss->find_active) return CKR_OPERATION_ACTIVE;
  Attrs a;
  if (CK_RV rv = read_template(tmpl, n, a); rv != CKR_OK) return rv;
  Token& t = token_of(*ss);
  ss->found.clear();
  // Takes a snapshot of the matching handles. Objects made later do not show up in this search.
  for (auto& [oh, o] : t.objects) {
    if (!user_may_see(t, *o)) continue;
    // An empty template matches every object the session may see, because all_of is true for an
    // empty range.
    bool match = std::all_of(a.begin(), a.end(), [&](const auto& x) {
      // A hidden value counts as no match even if it is right, so a search cannot be used to try
      // out guesses of it.
      if (x.first == CKA_VALUE && value_hidden(*o)) return false;
      auto it = o->attrs.find(x.first);
      return it != o->attrs.end() && it->second == x.second;
    });
    if (match) ss->found.push_back(oh);
  }
  ss->found_pos = 0;
  ss->find_active = true;
  return CKR_OK;
}

static CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_FindObjects); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  if (!ss->find_active) return CKR_OPERATION_NOT_INITIALIZED;
  if (count == nullptr || (out == nullptr && max > 0)) return CKR_ARGUMENTS_BAD;
  Token& t = token_of(*ss);
  CK_ULONG k = 0;
  // The position is kept in the session, so the calls continue one another: five matches read with
  // max = 2 come as 2, 2, 1 and then 0.
  while (k < max && ss->found_pos < ss->found.size()) {
    CK_OBJECT_HANDLE oh = ss->found[ss->found_pos++];
    // An object destroyed since the search began is passed over without using up a place in out. A
    // count below max therefore means that the list is at its end.
    if (t.objects.count(oh) != 0) out[k++] = oh;
  }
  *count = k;
  return CKR_OK;
}

static CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_FindObjectsFinal); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  if (!ss->find_active) return CKR_OPERATION_NOT_INITIALIZED;
  ss->find_active = false;
  // The active flag alone would end the search; clearing the list gives up the handles as well.
  ss->found.clear();
  return CKR_OK;
}

// ---- digests and signatures ----

static std::size_t digest_size(CK_MECHANISM_TYPE m) { return m == VT_CKM_GOSTR3411_2012_512 ? 64 : 32; }

static CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_DigestInit); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  if (mech == nullptr) return CKR_ARGUMENTS_BAD;
  if (ss->digest_active) return CKR_OPERATION_ACTIVE;
  CK_MECHANISM_TYPE m = mech->mechanism;
  if ((m != CKM_GOSTR3411 && m != VT_CKM_GOSTR3411_2012_256 && m != VT_CKM_GOSTR3411_2012_512) || !state().offers(m))
    return CKR_MECHANISM_INVALID;
  if (mech->pParameter != nullptr || mech->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  // Only the choice is recorded here. The whole hash is computed in C_Digest, so there is no
  // running state to keep.
  ss->digest_active = true;
  ss->digest_mech = m;
  return CKR_OK;
}

static CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  Lock lk(state_mutex());
  // Not returned at once, unlike in most functions: a failing C_Digest must also end the
  // operation, and for that the session has to be found first. If the handle is bad, the injected
  // code still wins.
  CK_RV inj = enter(F_C_Digest);
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return inj != CKR_OK ? inj : rv;
  if (inj != CKR_OK) {
    ss->digest_active = false;
    return inj;
  }
  if (!ss->digest_active) return CKR_OPERATION_NOT_INITIALIZED;
  if (out_len == nullptr || (data == nullptr && n > 0)) {
    ss->digest_active = false;
    return CKR_ARGUMENTS_BAD;
  }
  std::size_t need = digest_size(ss->digest_mech);
  // Asking for the size, or passing a short buffer, keeps the operation active, so the caller can
  // repeat the call with enough room.
  if (out == nullptr) {
    *out_len = need;
    return CKR_OK;
  }
  if (*out_len < need) {
    *out_len = need;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Everything needed from the session is copied or updated before the unlock. Afterwards another
  // thread may close it, and ss must not be used.
  CK_MECHANISM_TYPE m = ss->digest_mech;
  ss->digest_active = false;
  lk.unlock();
  Bytes d;
  if (CK_RV rv = digest(m, data, n, d); rv != CKR_OK) return rv;
  std::memcpy(out, d.data(), d.size());
  *out_len = d.size();
  return CKR_OK;
}

static CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE kh) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_SignInit); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  if (mech == nullptr) return CKR_ARGUMENTS_BAD;
  if (ss->sign_active) return CKR_OPERATION_ACTIVE;
  CK_MECHANISM_TYPE m = mech->mechanism;
  if ((m != CKM_GOSTR3410 && m != VT_CKM_GOSTR3410_512) || !state().offers(m)) return CKR_MECHANISM_INVALID;
  if (mech->pParameter != nullptr || mech->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  const Object* o = nullptr;
  if (CK_RV rv = private_key_for(*ss, kh, CKA_SIGN, o); rv != CKR_OK) return rv;
  // The two comparisons must agree: the 512-bit mechanism goes with a 512-bit key, and the other
  // mechanism with both 256-bit kinds.
  if ((m == VT_CKM_GOSTR3410_512) != (o->key->kind == Kind::g2012_512)) return CKR_KEY_TYPE_INCONSISTENT;
  ss->sign_active = true;
  ss->sign_mech = m;
  // Sharing the key data keeps it alive for C_Sign, even if the object is destroyed in between.
  ss->sign_key = o->key;
  return CKR_OK;
}

static CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG n, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  Lock lk(state_mutex());
  CK_RV inj = enter(F_C_Sign);
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return inj != CKR_OK ? inj : rv;
  // Closes the operation and passes the code through, so each failing return below also releases
  // the key. The size query and the short buffer do not use it and leave the operation active.
  auto end = [&](CK_RV rv) {
    ss->sign_active = false;
    ss->sign_key.reset();
    return rv;
  };
  if (inj != CKR_OK) return end(inj);
  if (!ss->sign_active) return CKR_OPERATION_NOT_INITIALIZED;
  if (sig_len == nullptr || data == nullptr) return end(CKR_ARGUMENTS_BAD);
  // A reference of its own: end drops the session's, and after the unlock the session itself may
  // be gone.
  std::shared_ptr<const KeyData> key = ss->sign_key;
  // The data is a finished hash and must be as long as one scalar, which is 32 bytes for a 256-bit
  // key.
  if (n != scalar_size(key->kind)) return end(CKR_DATA_LEN_RANGE);
  // A signature is two scalars, just as a point is two coordinates, so both have the same size.
  std::size_t need = point_size(key->kind);
  if (sig == nullptr) {
    *sig_len = need;
    return CKR_OK;
  }
  if (*sig_len < need) {
    *sig_len = need;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Ends the operation while the mutex is still held. The slow step then runs without it, and a
  // failure there needs no clean-up in the session.
  end(CKR_OK);
  lk.unlock();
  Bytes s;
  if (CK_RV rv = sign(*key, data, n, s); rv != CKR_OK) return rv;
  std::memcpy(sig, s.data(), s.size());
  *sig_len = s.size();
  return CKR_OK;
}

// ---- keys ----

static CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pub_t, CK_ULONG pub_n,
                               CK_ATTRIBUTE_PTR priv_t, CK_ULONG priv_n, CK_OBJECT_HANDLE_PTR pub_h,
                               CK_OBJECT_HANDLE_PTR priv_h) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_GenerateKeyPair); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  if (mech == nullptr || pub_h == nullptr || priv_h == nullptr) return CKR_ARGUMENTS_BAD;
  CK_MECHANISM_TYPE m = mech->mechanism;
  if ((m != CKM_GOSTR3410_KEY_PAIR_GEN && m != VT_CKM_GOSTR3410_512_KEY_PAIR_GEN) || !state().offers(m))
    return CKR_MECHANISM_INVALID;
  if (mech->pParameter != nullptr || mech->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  // pa collects the attributes of the public key and ka those of the private key.
  Attrs pa, ka;
  if (CK_RV rv = read_template(pub_t, pub_n, pa); rv != CKR_OK) return rv;
  if (CK_RV rv = read_template(priv_t, priv_n, ka); rv != CKR_OK) return rv;
  CK_KEY_TYPE type = m == CKM_GOSTR3410_KEY_PAIR_GEN ? CKK_GOSTR3410 : VT_CKK_GOSTR3410_512;
  // Class and key type may be left out, as the defaults then match. A value may stand in neither
  // template, since it is about to be generated.
  if (ulong_in(pa, CKA_CLASS, CKO_PUBLIC_KEY) != CKO_PUBLIC_KEY ||
      ulong_in(ka, CKA_CLASS, CKO_PRIVATE_KEY) != CKO_PRIVATE_KEY || ulong_in(pa, CKA_KEY_TYPE, type) != type ||
      ulong_in(ka, CKA_KEY_TYPE, type) != type || pa.count(CKA_VALUE) != 0 || ka.count(CKA_VALUE) != 0)
    return CKR_TEMPLATE_INCONSISTENT;
  // The parameter attributes may stand in either template, and agree where both have them.
  for (CK_ATTRIBUTE_TYPE t : {CKA_GOSTR3410_PARAMS, CKA_GOSTR3411_PARAMS, CKA_GOST28147_PARAMS}) {
    // If only the public template names the curve, p is found and k is not, so the curve is copied
    // to ka; the reverse case works alike. Adding to a map leaves the iterators valid, so k may
    // still be tested afterwards.
    auto p = pa.find(t), k = ka.find(t);
    if (p != pa.end() && k != ka.end() && p->second != k->second) return CKR_TEMPLATE_INCONSISTENT;
    if (p != pa.end()) ka[t] = p->second;
    if (k != ka.end()) pa[t] = k->second;
  }
  Kind kind;
  int curve = -1;
  // Either map would do, as the parameters are the same in both by now.
  if (CK_RV rv = key_kind(pa, type, kind, curve); rv != CKR_OK) return rv;
  // These three are facts of the generation and override the template. CKA_LOCAL must be true
  // before key_defaults runs, because the history attributes of the private key follow from it.
  for (Attrs* a : {&pa, &ka}) {
    (*a)[CKA_KEY_TYPE] = ulong_bytes(type);
    (*a)[CKA_LOCAL] = kTrue;
    (*a)[CKA_KEY_GEN_MECHANISM] = ulong_bytes(m);
    set_default(*a, CKA_TOKEN, kFalse);
  }
  pa[CKA_CLASS] = ulong_bytes(CKO_PUBLIC_KEY);
  ka[CKA_CLASS] = ulong_bytes(CKO_PRIVATE_KEY);
  set_default(pa, CKA_PRIVATE, kFalse);
  set_default(ka, CKA_PRIVATE, kTrue);
  key_defaults(pa, CKO_PUBLIC_KEY);
  key_defaults(ka, CKO_PRIVATE_KEY);
  // Both objects are tested before the key is generated, so a refusal cannot leave half a pair
  // behind.
  if (CK_RV rv = may_create(*ss, pa); rv != CKR_OK) return rv;
  if (CK_RV rv = may_create(*ss, ka); rv != CKR_OK) return rv;
  auto key = std::make_shared<KeyData>();
  if (CK_RV rv = generate(kind, curve, *key); rv != CKR_OK) return rv;
  // Copied before the key is moved into the private object below. The public object gets its point
  // as a plain attribute, the private one gets KeyData and no value.
  pa[CKA_VALUE] = key->point;
  *pub_h = add_object(*ss, std::move(pa), nullptr).handle;
  *priv_h = add_object(*ss, std::move(ka), std::move(key)).handle;
  return CKR_OK;
}

// Reads the peer point and UKM of a derivation mechanism.
static CK_RV derive_params(const CK_MECHANISM& mech, Bytes& point, Bytes& ukm) {
  const auto* p = static_cast<const unsigned char*>(mech.pParameter);
  if (p == nullptr) return CKR_MECHANISM_PARAM_INVALID;
  if (mech.mechanism == CKM_GOSTR3410_DERIVE) {
    if (mech.ulParameterLen != sizeof(VT_CK_GOSTR3410_DERIVE_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
    VT_CK_GOSTR3410_DERIVE_PARAMS d;
    // Copied into a local structure, since the caller's pointer need not be aligned for it.
    std::memcpy(&d, p, sizeof d);
    // Only a rough limit for the point; C_DeriveKey compares the exact length with the kind of the
    // key. The UKM is always 8 bytes.
    if (d.kdf != CKD_NULL || d.pPublicData == nullptr || d.pUKM == nullptr || d.ulUKMLen != 8 ||
        d.ulPublicDataLen > 128)
      return CKR_MECHANISM_PARAM_INVALID;
    point.assign(d.pPublicData, d.pPublicData + d.ulPublicDataLen);
    ukm.assign(d.pUKM, d.pUKM + d.ulUKMLen);
    return CKR_OK;
  }
  // flat block: kdf, point length, point, UKM length, UKM
  const std::size_t u = sizeof(CK_ULONG);
  // With an 8-byte CK_ULONG and a 64-byte point the block is 96 bytes: kdf at 0, point length at
  // 8, point at 16, UKM length at 80 and UKM at 88.
  CK_ULONG n = mech.ulParameterLen, kdf = 0, plen = 0, ulen = 0;
  if (n < 3 * u) return CKR_MECHANISM_PARAM_INVALID;
  std::memcpy(&kdf, p, u);
  std::memcpy(&plen, p + u, u);
  // plen is bounded before it enters a sum, so the sum cannot overflow. The size test then
  // guarantees that the UKM length read next lies inside the block.
  if (kdf != CKD_NULL || plen > 128 || n < 3 * u + plen) return CKR_MECHANISM_PARAM_INVALID;
  std::memcpy(&ulen, p + 2 * u + plen, u);
  // The total must fit exactly, so trailing bytes are refused as well.
  if (ulen != 8 || n != 3 * u + plen + ulen) return CKR_MECHANISM_PARAM_INVALID;
  point.assign(p + 2 * u, p + 2 * u + plen);
  ukm.assign(p + 3 * u + plen, p + n);
  return CKR_OK;
}

static CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR tmpl,
                         CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_DeriveKey); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  if (mech == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
  CK_MECHANISM_TYPE m = mech->mechanism;
  if ((m != CKM_GOSTR3410_DERIVE && m != VT_CKM_GOSTR3410_2012_DERIVE) || !state().offers(m))
    return CKR_MECHANISM_INVALID;
  const Object* o = nullptr;
  if (CK_RV rv = private_key_for(*ss, base, CKA_DERIVE, o); rv != CKR_OK) return rv;
  // The older mechanism works with g2001 keys only, and the 2012 one with both 2012 kinds.
  if ((m == CKM_GOSTR3410_DERIVE) != (o->key->kind == Kind::g2001)) return CKR_KEY_TYPE_INCONSISTENT;
  Bytes point, ukm;
  if (CK_RV rv = derive_params(*mech, point, ukm); rv != CKR_OK) return rv;
  if (point.size() != point_size(o->key->kind)) return CKR_MECHANISM_PARAM_INVALID;
  Attrs a;
  // Template and rights are settled before the derivation, so a refused request computes no
  // secret.
  if (CK_RV rv = secret_template(*ss, tmpl, n, a); rv != CKR_OK) return rv;
  Bytes value;
  if (CK_RV rv = derive(*o->key, point, ukm, value); rv != CKR_OK) return rv;
  // The object gets a copy, and the local buffer is wiped right after instead of being freed with
  // the key in it.
  a[CKA_VALUE] = value;
  wipe(value);
  *out = add_object(*ss, std::move(a), nullptr).handle;
  return CKR_OK;
}

static CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE kh, CK_BYTE_PTR wrapped,
                         CK_ULONG wrapped_len, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_UnwrapKey); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  if (mech == nullptr || out == nullptr || (wrapped == nullptr && wrapped_len > 0)) return CKR_ARGUMENTS_BAD;
  if (mech->mechanism != CKM_GOSTR3410_KEY_WRAP || !state().offers(CKM_GOSTR3410_KEY_WRAP)) return CKR_MECHANISM_INVALID;
  // The mechanism takes its parameter structure only with every byte zero, that is, with null
  // pointers and zero lengths. A static object has its padding zeroed too, which the memcmp relies
  // on.
  static const VT_CK_GOSTR3410_KEY_WRAP_PARAMS zero = {};
  if (mech->pParameter == nullptr || mech->ulParameterLen != sizeof zero ||
      std::memcmp(mech->pParameter, &zero, sizeof zero) != 0)
    return CKR_MECHANISM_PARAM_INVALID;
  const Object* o = nullptr;
  if (CK_RV rv = private_key_for(*ss, kh, CKA_UNWRAP, o); rv != CKR_OK) return rv;
  Attrs a;
  if (CK_RV rv = secret_template(*ss, tmpl, n, a); rv != CKR_OK) return rv;
  // Stands after the template check, so a bad template is reported first when both are wrong.
  if (wrapped_len == 0) return CKR_WRAPPED_KEY_INVALID;
  Bytes value;
  if (CK_RV rv = unwrap(*o->key, wrapped, wrapped_len, value); rv != CKR_OK) return rv;
  a[CKA_VALUE] = value;
  wipe(value);
  *out = add_object(*ss, std::move(a), nullptr).handle;
  return CKR_OK;
}

static CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG n) {
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_GenerateRandom); rv != CKR_OK) return rv;
  Session* ss = nullptr;
  if (CK_RV rv = session_of(h, ss); rv != CKR_OK) return rv;
  if (out == nullptr && n > 0) return CKR_ARGUMENTS_BAD;
  // Limits one request to 1048576 bytes; the bytes are produced with the state mutex held, and
  // other calls wait meanwhile.
  if (n > (1UL << 20)) return CKR_ARGUMENTS_BAD;
  return random_bytes(out, n);
}

// ---- the function list ----

namespace {

template <typename F>
struct Unsupported;
// Takes the parameter list out of a function pointer type, so each stub has exactly the signature
// its place in the list needs. The stubs do not call enter: they are not counted and cannot be
// given an injected failure.
template <typename... A>
struct Unsupported<CK_RV (*)(A...)> {
  static CK_RV fn(A...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};
// VT_NONE(C_WrapKey), for example, becomes Unsupported<CK_C_WrapKey>::fn.
#define VT_NONE(name) Unsupported<CK_##name>::fn

// Declared ahead because the list holds the address of this function, and the function returns the
// address of the list.
CK_RV C_GetFunctionList_impl(CK_FUNCTION_LIST_PTR_PTR out);

const CK_FUNCTION_LIST kList = {
    {2, 40},
    C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList_impl, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
    C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
    VT_NONE(C_CloseAllSessions), C_GetSessionInfo, VT_NONE(C_GetOperationState), VT_NONE(C_SetOperationState),
    C_Login, C_Logout, C_CreateObject, VT_NONE(C_CopyObject), C_DestroyObject, VT_NONE(C_GetObjectSize),
    C_GetAttributeValue, C_SetAttributeValue, C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal,
    VT_NONE(C_EncryptInit), VT_NONE(C_Encrypt), VT_NONE(C_EncryptUpdate), VT_NONE(C_EncryptFinal),
    VT_NONE(C_DecryptInit), VT_NONE(C_Decrypt), VT_NONE(C_DecryptUpdate), VT_NONE(C_DecryptFinal), C_DigestInit,
    C_Digest, VT_NONE(C_DigestUpdate), VT_NONE(C_DigestKey), VT_NONE(C_DigestFinal), C_SignInit, C_Sign,
    VT_NONE(C_SignUpdate), VT_NONE(C_SignFinal), VT_NONE(C_SignRecoverInit), VT_NONE(C_SignRecover),
    VT_NONE(C_VerifyInit), VT_NONE(C_Verify), VT_NONE(C_VerifyUpdate), VT_NONE(C_VerifyFinal),
    VT_NONE(C_VerifyRecoverInit), VT_NONE(C_VerifyRecover), VT_NONE(C_DigestEncryptUpdate),
    VT_NONE(C_DecryptDigestUpdate), VT_NONE(C_SignEncryptUpdate), VT_NONE(C_DecryptVerifyUpdate),
    VT_NONE(C_GenerateKey), C_GenerateKeyPair, VT_NONE(C_WrapKey), C_UnwrapKey, C_DeriveKey,
    VT_NONE(C_SeedRandom), C_GenerateRandom, VT_NONE(C_GetFunctionStatus), VT_NONE(C_CancelFunction),
    VT_NONE(C_WaitForSlotEvent)};

CK_RV C_GetFunctionList_impl(CK_FUNCTION_LIST_PTR_PTR out) {
  // An application calls this function first, to get at all the others, so the settings are
  // applied before any of them can run. For the same reason there is no test for an initialised
  // module.
  apply_environment();
  Lock lk(state_mutex());
  if (CK_RV rv = enter(F_C_GetFunctionList); rv != CKR_OK) return rv;
  // The interface asks for a pointer to a non-const list, hence the cast below; callers must treat
  // the list as read-only.
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = const_cast<CK_FUNCTION_LIST_PTR>(&kList);
  return CKR_OK;
}

}  // namespace

}  // namespace vtoken

// The one name a loader has to look up: C linkage keeps it unmangled and the visibility attribute
// exports it even if the build hides symbols by default. The other functions have internal linkage
// and are reached through the list.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  return vtoken::C_GetFunctionList_impl(out);
}
