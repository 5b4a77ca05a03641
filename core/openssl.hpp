// The one place where libcrypto's headers are included.
//
// libcrypto's compatibility macros use many of the toolkit's own names
// (lh_new, ERR_put_error, X509_set_notBefore, NID_sha1, ...). A macro left in
// place would silently rename a toolkit function or give a toolkit constant
// libcrypto's value, so every such macro is removed below. Toolkit code calls
// libcrypto with an explicit `::` and uses the underlying functions
// (::BIO_ctrl rather than BIO_get_mem_data, for example).
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED 1
#endif

#include <openssl/opensslv.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/lhash.h>
#include <openssl/stack.h>
#include <openssl/safestack.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/cms.h>
#include <openssl/ts.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/des.h>
#include <openssl/aes.h>
#include <openssl/rc4.h>
#include <openssl/rc2.h>
#include <openssl/blowfish.h>
#include <openssl/cast.h>
#include <openssl/modes.h>
#include <openssl/rsa.h>
#include <openssl/dsa.h>
#include <openssl/dh.h>
#include <openssl/hmac.h>
#include <openssl/conf.h>
#include <openssl/txt_db.h>
#include <openssl/ui.h>

#include "core/openssl_undef.inc"
