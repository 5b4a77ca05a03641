// The reading half of the CMS message object that the signed-form verifier
// uses: recognising a fed message, feeding its detached content and
// verifying its signers.
#pragma once

#include <cstdint>
#include <ctime>

#include "messages/cms.hpp"

namespace vorna {

// The message type NID of the input fed so far, or 0.
int CMS_get_type(CMS* cms);
// Verifies a signedData; 1 once the message was processed, whatever the
// signers' results (kept in cms->signatures).
int CMS_verify(CMS* cms, X509_STORE* store, uint64_t ignore_mask, time_t check_time);
// Feeds content of a parsed detached message.
int CMS_update_detached(CMS* cms, const void* data, int len);

}  // namespace vorna
