// The token's state: slots, the two tokens, sessions, objects and knobs.
// Everything here is guarded by state_mutex().
#pragma once

#include "vtoken_crypto.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vtoken {

// Functions that count calls and take injected failures.
enum Fn {
  F_C_Initialize, F_C_Finalize, F_C_GetInfo, F_C_GetFunctionList, F_C_GetSlotList, F_C_GetSlotInfo,
  F_C_GetTokenInfo, F_C_GetMechanismList, F_C_GetMechanismInfo, F_C_InitToken, F_C_InitPIN, F_C_SetPIN,
  F_C_OpenSession, F_C_CloseSession, F_C_GetSessionInfo, F_C_Login, F_C_Logout, F_C_CreateObject,
  F_C_DestroyObject, F_C_GetAttributeValue, F_C_SetAttributeValue, F_C_FindObjectsInit, F_C_FindObjects,
  F_C_FindObjectsFinal, F_C_DigestInit, F_C_Digest, F_C_SignInit, F_C_Sign, F_C_GenerateKeyPair,
  F_C_UnwrapKey, F_C_DeriveKey, F_C_GenerateRandom, F_COUNT
};
extern const char* const kFnNames[F_COUNT];

struct Object {
  CK_OBJECT_HANDLE handle = 0;
  CK_SESSION_HANDLE owner = 0;  // the session of a session object; 0 for token objects
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs;
  std::shared_ptr<const KeyData> key;  // private keys only
  ~Object();
  bool flag(CK_ATTRIBUTE_TYPE t) const;
  CK_ULONG ulong_of(CK_ATTRIBUTE_TYPE t, CK_ULONG dflt) const;
  bool is_private() const { return flag(CKA_PRIVATE); }
};

enum class Login { none, user, so };

struct Token {
  std::string label, serial, user_pin = VTOKEN_USER_PIN, so_pin = VTOKEN_SO_PIN;
  bool user_pin_initialized = true;
  int wrong_pins = 0;  // 3 lock the user PIN
  Login login = Login::none;
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<Object>> objects;
  bool locked() const { return wrong_pins >= 3; }
};

struct Session {
  CK_SESSION_HANDLE handle = 0;
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  int token = 0;
  bool find_active = false;
  std::vector<CK_OBJECT_HANDLE> found;
  std::size_t found_pos = 0;
  bool sign_active = false;
  CK_MECHANISM_TYPE sign_mech = 0;
  std::shared_ptr<const KeyData> sign_key;
  bool digest_active = false;
  CK_MECHANISM_TYPE digest_mech = 0;
  bool rw() const { return (flags & CKF_RW_SESSION) != 0; }
};

enum class PinPad { off, accept, refuse };

struct State {
  bool initialized = false;
  CK_ULONG slot_count = 1;
  long token_slot = 0;  // position of the token's slot, -1 none
  int inserted = 0;     // 0 token A, 1 token B, -1 out
  Token tokens[2];
  bool have_b = false;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  std::set<CK_SESSION_HANDLE> removed_sessions;  // answer CKR_DEVICE_REMOVED until an insertion
  CK_SESSION_HANDLE next_session = 1;
  CK_OBJECT_HANDLE next_object = 1;
  // knobs
  struct Failure {
    CK_RV rv = CKR_OK;
    unsigned long left = 0;
  } fail[F_COUNT];
  bool login_required = true;
  PinPad pinpad = PinPad::off;
  CK_ULONG max_pin = 32, min_pin = 4;
  std::vector<CK_MECHANISM_TYPE> mechanisms;
  bool category_unknown = false;
  // counters
  unsigned long calls[F_COUNT] = {};
  CK_ULONG last_pin_len = 0;

  State();
  // The token in the slot at a position, or nullptr.
  Token* token_in(CK_ULONG position);
  Token& current() { return tokens[inserted < 0 ? 0 : inserted]; }
  bool offers(CK_MECHANISM_TYPE m) const;
  // Closes every session of the inserted token; with removed, their handles
  // answer CKR_DEVICE_REMOVED until the next insertion.
  void drop_sessions(bool removed);
  void remove_token();
  void insert_token(int which);
  void renumber(Token& t);
  void close_session(CK_SESSION_HANDLE h);
};

State& state();
std::mutex& state_mutex();

// Runs one control command under the state mutex; see vtoken.h.
CK_RV control_locked(const std::string& command, std::string& reply);
// Runs the commands of VTOKEN_CONTROL, once, before the module's first use
// (C_GetFunctionList or vtoken_control).
void apply_environment();

}  // namespace vtoken
