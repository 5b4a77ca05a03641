// Token paths of the path layer.
#include "keystore/pkcs11/pkcs11_cadb.hpp"

#include <atomic>

#include "core/path.hpp"
#include "keystore/pkcs11/pkcs11_registry.hpp"
#include "keystore/pkcs11/pkcs11_status.hpp"

namespace vorna {

namespace {
// Process-wide default, atomic so that it can be replaced while another thread loads it. No user
// data is kept with it; it receives what the CADB_device_present call was given.
std::atomic<CADB_DEVICE_REQUEST_CB> device_request_cb{nullptr};
}  // namespace

int CADB_token_inserted(const char* path) { return is_pkcs11_token(path) ? pkcs11_token_inserted(path) : 0; }

// Any non-zero answer is narrowed to 1; a local path has no login to end and counts as success.
int CADB_token_logout(const char* path) { return is_pkcs11_token(path) ? (pkcs11_logout(path) != 0 ? 1 : 0) : 1; }

int CADB_token_pin_required(const char* path) { return is_pkcs11_token(path) ? pkcs11_pin_required(path) : 1; }

int CADB_token_change_pin(const char* path, const char* old_pin, const char* new_pin) {
  return is_pkcs11_token(path) ? pkcs11_change_pin(path, old_pin, new_pin) : 1;
}

int CADB_token_slot_name(const char* path, char* buf, int* len) {
  return is_pkcs11_token(path) ? pkcs11_get_slot_name(path, buf, len) : 0;
}

int CADB_token_get_id(const char* path, char* buf, int* len) {
  return is_pkcs11_token(path) ? pkcs11_get_id(path, buf, len) : 0;
}

int CADB_token_get_label(const char* path, char* buf, int* len) {
  return is_pkcs11_token(path) ? pkcs11_get_label(path, buf, len) : 0;
}

int CADB_et_inserted(const char*) { return 0; }
int CADB_rt_inserted(const char*) { return 0; }
int CADB_ikey_inserted(const char*) { return 0; }
int CADB_iKey_test(const char*) { return 0; }
int CADB_paths_from_same_drive(const char*, const char*) { return 0; }

int CADB_device_present(const char* path, CADB_DEVICE_REQUEST_CB cb, void* user_data) {
  // The callback given by the caller wins over the process-wide one.
  if (cb == nullptr) cb = device_request_cb.load();
  // With no callback at all the answer is 1 without testing the token.
  if (cb == nullptr) return 1;
  if (path == nullptr || !is_pkcs11_token(path)) return 1;
  // A failed initialisation ends the call before the callback is asked.
  if (!pkcs11_inited(path)) return 0;
  // There is no retry limit: the loop ends when the token appears or the callback answers 0, so a
  // callback must give up at some point.
  for (;;) {
    if (pkcs11_token_inserted(path)) return 1;
    if (cb(path, user_data) == 0) return 0;
  }
}

void CADB_set_device_request_callback(CADB_DEVICE_REQUEST_CB cb) { device_request_cb.store(cb); }

}  // namespace vorna
