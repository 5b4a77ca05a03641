// vtoken: an in-memory GOST PKCS#11 token for the tests ("libvtoken.so",
// module name "vtoken"). Key generation, signatures, key agreement, key
// unwrap and hashing run on libcrypto with the GOST engine, whose handle
// (ENGINE_by_id("gost")) every step passes explicitly; nothing is made a
// default and no provider is loaded. Loading the module registers the engine's
// key ASN.1 methods in libcrypto (libcrypto types GOST keys only through
// them), so the process it runs in knows GOST key encodings. Fault knobs remove or swap the token,
// fail calls, lock the PIN, change flags, slots and mechanisms, or damage
// objects (vtoken_control below).
//
// Loading: the build puts the module in <build>/vtoken (SONAME libvtoken.so).
// A test process that has loaded it by its path first gets the same copy when
// code later asks the loader for "libvtoken.so"; a child process finds it
// through LD_LIBRARY_PATH.
//
// Byte orders at the boundary (those of the published PKCS#11 GOST text):
// - public CKA_VALUE: X then Y, each little-endian (64 or 128 bytes);
// - private CKA_VALUE given to C_CreateObject: the number little-endian;
// - C_Sign takes the 32- or 64-byte input as given and returns the engine's
//   signature (s then r, big-endian each);
// - derived and unwrapped keys come out as the engine computes them.
//
// Key agreement digests: the engine computes VKO for GOST R 34.10-2001 keys
// with GOST R 34.11-94 and for GOST R 34.10-2012 keys (256 and 512 bits) with
// GOST R 34.11-2012 256-bit, in derivation and in unwrapping alike
// (tools/check_engine_vko.py shows it). A check that wraps a key for a 2012
// key with a GOST R 34.11-94 KEK therefore does not match what this token
// unwraps. The S-box of an unwrap is the one the transport names (the engine's
// own transports name TC 26 param Z for 2012 keys, CryptoPro A for 2001 keys).
#pragma once

#include <p11-kit/pkcs11.h>

#include <stddef.h>

// TC 26 vendor values (not in the standard header).
#define VT_CKK_GOSTR3410_512 0xD4321003UL
#define VT_CKM_GOSTR3410_512_KEY_PAIR_GEN 0xD4321005UL
#define VT_CKM_GOSTR3410_512 0xD4321006UL
#define VT_CKM_GOSTR3410_2012_DERIVE 0xD4321007UL
#define VT_CKM_GOSTR3410_WITH_GOSTR3411_2012_256 0xD4321008UL
#define VT_CKM_GOSTR3411_2012_256 0xD4321012UL
#define VT_CKM_GOSTR3411_2012_512 0xD4321013UL

#ifdef __cplusplus
extern "C" {
#endif

// Parameter of CKM_GOSTR3410_DERIVE (PKCS#11 v2.40, 2.56.8): kdf CKD_NULL,
// the peer's public point (X then Y little-endian) and the 8-byte UKM.
typedef struct VT_CK_GOSTR3410_DERIVE_PARAMS {
  CK_ULONG kdf;
  CK_BYTE_PTR pPublicData;
  CK_ULONG ulPublicDataLen;
  CK_BYTE_PTR pUKM;
  CK_ULONG ulUKMLen;
} VT_CK_GOSTR3410_DERIVE_PARAMS;

// Parameter of CKM_GOSTR3410_KEY_WRAP (PKCS#11 v2.40, 2.56.7). The token
// accepts it all zero: the wrapped GOST key transport carries what it needs.
typedef struct VT_CK_GOSTR3410_KEY_WRAP_PARAMS {
  CK_BYTE_PTR pWrapOID;
  CK_ULONG ulWrapOIDLen;
  CK_BYTE_PTR pUKM;
  CK_ULONG ulUKMLen;
  CK_OBJECT_HANDLE hKey;
} VT_CK_GOSTR3410_KEY_WRAP_PARAMS;

// CKM_GOSTR3410_2012_DERIVE takes one flat block: CK_ULONG kdf (CKD_NULL),
// CK_ULONG public data length (64 or 128), the peer's point, CK_ULONG UKM
// length (8), the UKM; CK_ULONG values in host byte order.

// The state the module starts in (and returns to after "reset").
#define VTOKEN_USER_PIN "1234"
#define VTOKEN_SO_PIN "87654321"
#define VTOKEN_LABEL_A "vtoken A"
#define VTOKEN_LABEL_B "vtoken B"
#define VTOKEN_SERIAL_A "VTOKEN000000000A"
#define VTOKEN_SERIAL_B "VTOKEN000000000B"
// Slot ids are this base plus the slot's position in the slot list.
#define VTOKEN_SLOT_BASE 0x10UL

// Runs control commands (several separated by ";") and writes the answer of
// the last query, NUL-terminated, into reply (which may be NULL when no answer
// is wanted). Returns CKR_OK, CKR_ARGUMENTS_BAD for a command it does not
// know or a bad argument (later commands are not run), or
// CKR_BUFFER_TOO_SMALL when the answer does not fit. The environment variable
// VTOKEN_CONTROL holds commands that run once, before the module's first
// C_GetFunctionList or vtoken_control (for a child process such as a JVM).
//
// Commands (numbers decimal, 0x-hex, or ~0 for all bits set):
//   reset                      the start state: token A in slot 0 of 1, no
//                              objects, default PINs, every knob off, counters 0
//   remove                     token out: sessions and login gone, session
//                              objects destroyed; calls on its sessions answer
//                              CKR_DEVICE_REMOVED until a token is inserted,
//                              CKR_SESSION_HANDLE_INVALID afterwards
//   insert                     token A back (a token still in is taken out
//                              first); its objects get new handles
//   insert other               token B: its own serial and label, A's PINs, and
//                              a copy of A's objects made when it is first
//                              inserted, every key pair with new key values
//                              under the same CKA_ID
//   fail <C_name> <rv> [<k>]   the next k (default 1) calls of the function
//                              answer rv without effect (C_Sign and C_Digest
//                              end their operation; C_Initialize with
//                              CKR_CRYPTOKI_ALREADY_INITIALIZED does initialise)
//   logout                     drops the token's login
//   pin-max <n> / pin-min <n>  ulMaxPinLen / ulMinPinLen reported (not enforced)
//   login-required <0|1>       CKF_LOGIN_REQUIRED; with 0 private objects are
//                              usable without login
//   pinpad off|accept|refuse   CKF_PROTECTED_AUTHENTICATION_PATH; C_Login
//                              without a PIN succeeds or answers
//                              CKR_FUNCTION_CANCELED
//   slots <n>                  number of slots (0 allowed)
//   token-slot <i>|none        position of the token's slot; moving the token
//                              acts as a removal and an insertion
//   mechanisms all|<m>...      the mechanisms offered; others answer
//                              CKR_MECHANISM_INVALID
//   category-unknown <0|1>     CKA_CERTIFICATE_CATEGORY becomes an unknown
//                              attribute type (CKR_ATTRIBUTE_TYPE_INVALID)
//   cut label=<t>|id=<t> <n>   cuts CKA_VALUE of the first object of the
//                              inserted token with that label or id to n bytes
// Queries (answer a decimal number):
//   calls <C_name>             calls of the function so far
//   last-pin-len               ulPinLen of the last C_Login
//   sessions                   open sessions
//   session-objects            session objects
__attribute__((visibility("default"))) CK_RV vtoken_control(const char* command, char* reply, size_t size);

#ifdef __cplusplus
}
#endif
