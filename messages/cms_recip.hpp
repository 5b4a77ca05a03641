// Recipients of a CMS object being built.
#pragma once

#include "messages/cms.hpp"

namespace vorna {

enum : int { PKCS7_F_CMS_ADD_RECIPIENT = 138 };

// Adds a recipient for the certificate: kind 1 with flag 0x40, else 2 with
// flag 0x80, else 0 (messages/pk7_recip.hpp). A CryptoPro 2001 or 94 key
// switches the content cipher to RUS-GAMMAR-CP (289). 1, or 0 closed with
// (33, 138, 33).
int CMS_add_recipient(CMS* cms, const CERT* cert);

}  // namespace vorna
