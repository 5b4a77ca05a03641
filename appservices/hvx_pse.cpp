// PSE handles: thin forwarders to the PSE context.
#include "appservices/hvx_pkey.hpp"
#include "core/hvxlib.hpp"
#include "symmetric/rand_entropy.hpp"

namespace vorna {
namespace {

// Most calls go straight to the PSE_CTX function of the same purpose and return its result
// unchanged, so this layer adds no error record to theirs. The exceptions are the free call, which
// checks the handle's tag itself, and the three callback setters that take user data, each of
// which joins two context calls into one result.
constexpr char kModule[] = "hvx_pse";

}  // namespace

PSE_CTX* HVX_PSENew() { return PSE_CTX_new(); }

int HVX_PSEFree(PSE_CTX* pse) {
  // PSE_CTX_free gives back no result that is used here, so the tag check alone decides the return
  // value: a handle with another tag is refused and not freed.
  if (HVX_check_type(pse, HVX_PSE_CTX_TAG) != 1) {
    HVX_ERR(HVX_F_PSE_FREE, ERR_R_INVALID_PARAMETER);
    return 0;
  }
  PSE_CTX_free(pse);
  return 1;
}

int HVX_PSERead(PSE_CTX* pse) { return PSE_CTX_read(pse); }
int HVX_PSEWrite(PSE_CTX* pse) { return PSE_CTX_write(pse); }
int HVX_PSEErase(PSE_CTX* pse) { return PSE_CTX_erase(pse); }
int HVX_PSEGenerate(PSE_CTX* pse) { return PSE_CTX_generate(pse); }
int HVX_PSESetSbox(PSE_CTX* pse, int id) { return PSE_CTX_set_sbox(pse, id); }
int HVX_PSESetPassword(PSE_CTX* pse, const char* passwd, int len) { return PSE_CTX_set_passwd(pse, passwd, len); }
int HVX_PSESetLockCallback(PSE_CTX* pse, PSE_CTX_LOCK_CB cb) { return PSE_CTX_set_lock_callback(pse, cb); }

int HVX_PSESetDeviceCallback(PSE_CTX* pse, CADB_DEVICE_REQUEST_CB cb, void* user_data) {
  // The user data is set only once the callback has been accepted. If the second call fails, the
  // result is 0 although the new callback is already in place.
  return PSE_CTX_set_device_callback(pse, cb) == 1 && PSE_CTX_set_device_user_data(pse, user_data) == 1 ? 1 : 0;
}

int HVX_PSESetRandCallback(PSE_CTX* pse, RAND_KEY_CB cb, void* user_data) {
  // The PSE's own prompt callback drives the built-in gathering, so that one
  // must be in place again.
  if (pse != nullptr && cb != nullptr) RAND_set_entropy_gathering_cb(nullptr);
  // The gathering callback reset above takes no PSE, so it acts beyond this handle, and it is not
  // undone when either setter here fails. A null cb skips the reset but is still passed on.
  return PSE_CTX_set_rand_callback(pse, cb) == 1 && PSE_CTX_set_rand_user_data(pse, user_data) == 1 ? 1 : 0;
}

int HVX_PSESetPasswordCallback(PSE_CTX* pse, PSE_CTX_PASSWD_CB cb, void* user_data) {
  // The pointer goes through PSE_CTX_set_user_data, the context's general setter, whereas the
  // device and random callbacks each have a setter of their own.
  return PSE_CTX_set_passwd_callback(pse, cb) == 1 && PSE_CTX_set_user_data(pse, user_data) == 1 ? 1 : 0;
}

int HVX_PSEGetRand(PSE_CTX* pse, unsigned char* buf, int* len) { return PSE_CTX_get_rand(pse, buf, len); }
int HVX_PSEGetKEK(PSE_CTX* pse, unsigned char* buf, int* len) { return PSE_CTX_get_kek(pse, buf, len); }
int HVX_PSEGetMasks(PSE_CTX* pse, unsigned char* buf, int* len) { return PSE_CTX_get_masks(pse, buf, len); }
int HVX_PSEGetMkey(PSE_CTX* pse, unsigned char* buf, int* len) { return PSE_CTX_get_mkey(pse, buf, len); }
int HVX_PSESetRand(PSE_CTX* pse, const unsigned char* data, int len) { return PSE_CTX_set_rand(pse, data, len); }
int HVX_PSESetKEK(PSE_CTX* pse, const unsigned char* data, int len) { return PSE_CTX_set_kek(pse, data, len); }
int HVX_PSESetMasks(PSE_CTX* pse, const unsigned char* data, int len) { return PSE_CTX_set_masks(pse, data, len); }
int HVX_PSESetMkey(PSE_CTX* pse, const unsigned char* data, int len) { return PSE_CTX_set_mkey(pse, data, len); }
// The path setters here take no length from the caller and pass -1 in its place.
int HVX_PSESetPath(PSE_CTX* pse, const char* path) { return PSE_CTX_set_path(pse, path, -1); }
int HVX_PSESetRandPath(PSE_CTX* pse, const char* path) { return PSE_CTX_set_rand_path(pse, path, -1); }
int HVX_PSESetKEKPath(PSE_CTX* pse, const char* path) { return PSE_CTX_set_kek_path(pse, path, -1); }
int HVX_PSESetMasksPath(PSE_CTX* pse, const char* path) { return PSE_CTX_set_masks_path(pse, path, -1); }
int HVX_PSESetMkeyPath(PSE_CTX* pse, const char* path) { return PSE_CTX_set_mk_path(pse, path, -1); }

}  // namespace vorna
