// Library start-up and shutdown, and the steps they run in other modules.
#pragma once

#include <cstdint>

namespace vorna {

struct RAND_METHOD;

// PIN / password callback: fills buf with at most size bytes (0: no bound),
// returns the count written, 0 on failure.
using CADB_PASSWD_CB = int (*)(char* buf, int size, int rwflag, void* userdata);

// Start-up flags of _CADB_init.
enum : uint32_t {
  CADB_INIT_LOCKS = 1,
  CADB_INIT_ERROR_STRINGS = 2,
  CADB_INIT_ALGORITHMS = 4,
  CADB_INIT_X509V3 = 8,
  CADB_INIT_HWRAND = 16,
  CADB_INIT_CHECK_TABLES = 32,
};

void _CADB_init(uint32_t flags);
void CADB_init();
int CADB_close();
int HVX_init();
void HVX_close();
int HVX_loaded();
void CADB_set_token_passwd_callback(CADB_PASSWD_CB cb);

// The load-time initialiser and finaliser (run by libvorna.so's constructor
// and destructor; the test programs call them once themselves).
void cadb_init();
void cadb_fini();

// ---- Steps owned by the modules of higher layers, which define them. ----
void PKCS11_init();
void PKCS11_close();
void PKCS11_set_default_password_callback(CADB_PASSWD_CB cb);
int PSE_mask_init();
void PSE_mask_close();
int RAND_set_rand_method(const RAND_METHOD* meth);
void RAND_set_stat_tests(int on);
int PSE_pseudo_rand_init_hardware(const unsigned char* types);
void PSE_rand_close();
void ECPOINT_FBW_cache_init();
void ECPOINT_FBW_cache_close();
void ERR_load_crypto_strings();
void ERR_free_strings();
void Corvel_add_all_algorithms();
void EVP_cleanup();
void OBJ_NAME_cleanup(int type);
void X509V3_add_standard_extensions();
void X509V3_EXT_cleanup();
int HVXLIB_check_data_integrity();
int PKEY_CACHE_init();
void PKEY_CACHE_close();
void ERR_load_VORNA_strings();
int token_passwd_cb(char* buf, int size, int rwflag, void* userdata);
int X509_NAME_set_insymset(int code);
int X509_NAME_set_outsymset(int code);
// Installs the password-protected blob as the PSE's masks sealing.
void PSE_masks_blob_init();

}  // namespace vorna
