// Error operations of the handle interface and the function texts of library
// 89, "HVX routines" (it has no reasons of its own).
#include <cstdlib>

#include "appservices/hvx.hpp"
#include "core/err_str.hpp"
#include "core/lock.hpp"

namespace vorna {
namespace {

// Gives callers of the handle interface their view of the error state and supplies the function
// names used when errors are turned into text. The table pairs function codes with names, ends
// with a zero row, and takes effect once ERR_load_HVX_strings has registered it. Two kinds of
// record are served: the queue of errors, which can be tested, drained into one text or cleared,
// and the separate last-error and last-token-error codes, which are plain numbers to read and set.
// HVX_ErrorClear resets both kinds.
ERR_STRING_DATA HVX_str_functs[] = {
    {ERR_FUNC(100), "HVX_CipherInit"},
    {ERR_FUNC(101), "HVX_CipherUpdate"},
    {ERR_FUNC(102), "HVX_CipherFinal"},
    {ERR_FUNC(107), "HVX_CipherFree"},
    {ERR_FUNC(108), "HVX_CipherNew"},
    {ERR_FUNC(109), "HVX_CipherCtrl"},
    {ERR_FUNC(110), "HVX_CipherGetMode"},
    {ERR_FUNC(111), "HVX_CipherGetKeyLength"},
    {ERR_FUNC(112), "HVX_CipherGetBlockLength"},
    {ERR_FUNC(113), "HVX_CipherGetIVLength"},
    {ERR_FUNC(114), "HVX_CipherGetMACLength"},
    {ERR_FUNC(115), "HVX_CipherClone"},
    {ERR_FUNC(120), "HVX_DigestNew"},
    {ERR_FUNC(121), "HVX_DigestInit"},
    {ERR_FUNC(122), "HVX_DigestCtrl"},
    {ERR_FUNC(123), "HVX_DigestUpdate"},
    {ERR_FUNC(125), "HVX_DigestFinal"},
    {ERR_FUNC(126), "HVX_DigestFree"},
    {ERR_FUNC(127), "HVX_DigestGetBlockLength"},
    {ERR_FUNC(128), "HVX_DigestGetDigestLength"},
    {ERR_FUNC(129), "HVX_DigestClone"},
    {ERR_FUNC(140), "HVX_SecretKeyGenerate"},
    {ERR_FUNC(141), "HVX_SECRET_KEY_unmask"},
    {ERR_FUNC(142), "HVX_SECRET_KEY_init"},
    {ERR_FUNC(143), "HVX_SecretKeyFree"},
    {ERR_FUNC(144), "HVX_SECRET_KEY_comp"},
    {ERR_FUNC(145), "HVX_SecretKeyAvailable"},
    {ERR_FUNC(146), "HVX_SecretKeyRandomBytes"},
    {ERR_FUNC(150), "HVX_KeyPairSetPSE"},
    {ERR_FUNC(151), "HVX_KeyPairSetPasswdCallback"},
    {ERR_FUNC(152), "HVX_KeyPairSetDeviceCallback"},
    {ERR_FUNC(153), "HVX_KeyPairSetPath"},
    {ERR_FUNC(154), "HVX_KeyPairSetEncoded"},
    {ERR_FUNC(155), "HVX_KeyPairSetPasswd"},
    {ERR_FUNC(156), "HVX_KeyPairSetFlags"},
    {ERR_FUNC(157), "HVX_KeyPairReadRawPrivateKey"},
    {ERR_FUNC(158), "HVX_KeyPairReadRawPublicKey"},
    {ERR_FUNC(159), "HVX_KeyPairReadCertificate"},
    {ERR_FUNC(160), "HVX_KeyPairGenerate"},
    {ERR_FUNC(161), "HVX_KeyPairGetEncoded"},
    {ERR_FUNC(162), "HVX_KeyPairWritePrivateKey"},
    {ERR_FUNC(163), "HVX_KeyPairWriteRawPrivateKey"},
    {ERR_FUNC(164), "HVX_KeyPairWriteRawPublicKey"},
    {ERR_FUNC(165), "HVX_KeyPairGetAlgorithm"},
    {ERR_FUNC(166), "HVX_KeyPairGetParameters"},
    {ERR_FUNC(167), "HVX_KeyPairWritePublicKey"},
    {ERR_FUNC(168), "HVX_KeyPairReadPublicKey"},
    {ERR_FUNC(169), "HVX_KeyPairFree"},
    {ERR_FUNC(170), "HVX_KeyPairGetEncoded"},
    {ERR_FUNC(171), "HVX_ECGOST_read_raw"},
    {ERR_FUNC(172), "HVX_R3410_read_raw"},
    {ERR_FUNC(173), "HVX_KeyPairIsPrivateKey"},
    {ERR_FUNC(174), "HVX_KeyPairIsPublicKey"},
    {ERR_FUNC(175), "HVX_KeyPairIsPair"},
    {ERR_FUNC(176), "HVX_KeyPairErase"},
    {ERR_FUNC(177), "HVX_KeyPairGetPublicKey"},
    {ERR_FUNC(180), "HVX_SignMethod"},
    {ERR_FUNC(181), "HVX_VerifyMethod"},
    {ERR_FUNC(182), "HVX_SIGN_CTX_init"},
    {ERR_FUNC(183), "HVX_SignNew"},
    {ERR_FUNC(184), "HVX_SignGetSignatureLength"},
    {ERR_FUNC(185), "HVX_SignGetDigestAlgorithm"},
    {ERR_FUNC(186), "HVX_SignInit"},
    {ERR_FUNC(187), "HVX_SignUpdate"},
    {ERR_FUNC(188), "HVX_SignFinal"},
    {ERR_FUNC(189), "HVX_SignDigest"},
    {ERR_FUNC(190), "HVX_VerifyInit"},
    {ERR_FUNC(191), "HVX_VerifyFinal"},
    {ERR_FUNC(192), "HVX_VerifyDigest"},
    {ERR_FUNC(193), "HVX_SignFree"},
    {ERR_FUNC(194), "HVX_SignSetDigestAlgorithm"},
    {ERR_FUNC(195), "HVX_SignCtrl"},
    {ERR_FUNC(196), "HVX_VERIFY_CTX_init"},
    {ERR_FUNC(197), "HVX_VerifyNew"},
    {ERR_FUNC(200), "HVX_KeyAgreeNew"},
    {ERR_FUNC(201), "HVX_KeyAgreeGenerateKeyPair"},
    {ERR_FUNC(202), "HVX_KeyAgreeSetPrivateKey"},
    {ERR_FUNC(203), "HVX_KeyAgreeSetPeerPublicKey"},
    {ERR_FUNC(204), "HVX_KeyAgreeGetPublicKey"},
    {ERR_FUNC(206), "HVX_check_alg_params"},
    {ERR_FUNC(207), "HVX_KeyAgreeFree"},
    {ERR_FUNC(208), "HVX_KeyAgreeCtrl"},
    {ERR_FUNC(220), "HVX_KeyWrapNew"},
    {ERR_FUNC(221), "HVX_KeyWrapFree"},
    {ERR_FUNC(222), "HVX_KeyWrapInit"},
    {ERR_FUNC(223), "HVX_KeyWrap"},
    {ERR_FUNC(224), "HVX_KeyUnwrap"},
    {ERR_FUNC(225), "HVX_KeyWrapGetWrappedLength"},
    {ERR_FUNC(226), "HVX_KeyWrapMethod"},
    {ERR_FUNC(227), "HVX_KeyUnwrapMethod"},
    {ERR_FUNC(228), "HVX_KeyWrapCtrl"},
    {ERR_FUNC(229), "HVX_KeyWrapGetIVLength"},
    {ERR_FUNC(240), "HVX_HMACNew"},
    {ERR_FUNC(241), "HVX_HMACInit"},
    {ERR_FUNC(242), "HVX_HMACUpdate"},
    {ERR_FUNC(243), "HVX_HMACFinal"},
    {ERR_FUNC(244), "HVX_HMACGetBlockLength"},
    {ERR_FUNC(245), "HVX_HMACGetHMACLength"},
    {ERR_FUNC(246), "HVX_HMACClone"},
    {ERR_FUNC(250), "HVX_KeyDeriveNew"},
    {ERR_FUNC(251), "HVX_KeyDerive"},
    {ERR_FUNC(252), "HVX_KeyDeriveGetSecretKey"},
    {ERR_FUNC(253), "HVX_KeyDeriveGenerateSecretKey"},
    {ERR_FUNC(254), "HVX_KeyDeriveGetAvailable"},
    {ERR_FUNC(255), "HVX_KeyDeriveGetIV"},
    {ERR_FUNC(256), "HVX_KeyDeriveFree"},
    {ERR_FUNC(257), "P_hash"},
    {ERR_FUNC(258), "KDF_TREE"},
    {ERR_FUNC(259), "IPSEC_KEYMAT"},
    {ERR_FUNC(260), "HVX_KeyDeriveCtrl"},
    {ERR_FUNC(270), "HVX_check_type"},
    {ERR_FUNC(271), "HVX_PSEFree"},
    {ERR_FUNC(272), "HVX_Dump"},
    {ERR_FUNC(273), "HVX_RandomClose"},
    {ERR_FUNC(274), "HVX_SetInputEncoding"},
    {ERR_FUNC(275), "HVX_SetOutputEncoding"},
    {0, nullptr},
};

// Lock 1 is held while the queue is tested and, when it is empty, while the
// thread's state is removed.
struct ErrLock {
  // Taken in the constructor and released in the destructor, so the early returns in the functions
  // below cannot leave lock 1 held. Both calls must name the same lock and the same write mode.
  ErrLock() { CRYPTO_lock(CRYPTO_LOCK | CRYPTO_WRITE, CRYPTO_LOCK_ERR, "hvx_err", __LINE__); }
  ~ErrLock() { CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_WRITE, CRYPTO_LOCK_ERR, "hvx_err", __LINE__); }
  // A copied guard would release the lock a second time when it is destroyed, so copying is ruled
  // out.
  ErrLock(const ErrLock&) = delete;
  ErrLock& operator=(const ErrLock&) = delete;
};

}  // namespace

// The null third argument stands for the absent reason table. Until this has run, the names above
// are not registered for use in error texts.
void ERR_load_HVX_strings() { ERR_load_lib_strings(ERR_LIB_HVX, HVX_str_functs, nullptr); }

// Returns 1 when the queue holds an error and 0 when it is empty. The test only peeks, so the
// errors stay for HVX_ErrorGetString. An empty queue also has its thread state removed, where 0
// means the calling thread. The last-error code is not consulted, so it may be nonzero although
// this returns 0.
int HVX_ErrorCheck() {
  ErrLock lock;
  if (ERR_peek_error() != 0) return 1;
  ERR_remove_state(0);
  return 0;
}

char* HVX_ErrorGetString() {
  {
    // The inner block ends the guard's life before ERR_get_errors is called, so the draining runs
    // without lock 1 held here. A null result therefore means an empty queue at the time of the
    // test, and in that case the thread state is already removed.
    ErrLock lock;
    if (ERR_peek_error() == 0) {
      ERR_remove_state(0);
      return nullptr;
    }
  }
  // Drains the queue oldest first into one text and removes the thread's state.
  return ERR_get_errors();
}

// Dropping the queue alone would leave the two numeric codes from an earlier failure in place, so
// they are reset one by one. Calling this before an operation lets a code found afterwards be tied
// to that operation.
void HVX_ErrorClear() {
  ERR_remove_state(0);
  ERR_set_last_error(LAST_ERROR_NONE);
  ERR_set_last_token_error(0, 0);
}

// Reads the number that the handle functions set beside their queue entries. Some failures add a
// queue entry without setting it, so the value can stem from an earlier call.
long HVX_GetLastError() { return static_cast<long>(ERR_get_last_error()); }
void HVX_SetLastError(long code) { ERR_set_last_error(code); }
unsigned long HVX_GetLastTokenError() { return static_cast<unsigned long>(ERR_get_last_token_error()); }
// The token error is stored with a second argument, which this interface sets to 0 and gives no
// way to choose.
void HVX_SetLastTokenError(unsigned long code) { ERR_set_last_token_error(code, 0); }

}  // namespace vorna
