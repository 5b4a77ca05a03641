// The token half of the path layer: the CADB_token_* operations, which hand a
// token path to the token layer and answer a local path with a fixed default,
// and the check that a path's token is present.
#pragma once

namespace vorna {

// Asked to present the token of a path; non-zero asks for another test.
using CADB_DEVICE_REQUEST_CB = int (*)(const char* path, void* user_data);

int CADB_token_inserted(const char* path);
int CADB_token_logout(const char* path);
int CADB_token_pin_required(const char* path);
int CADB_token_change_pin(const char* path, const char* old_pin, const char* new_pin);
int CADB_token_slot_name(const char* path, char* buf, int* len);
int CADB_token_get_id(const char* path, char* buf, int* len);
int CADB_token_get_label(const char* path, char* buf, int* len);

// Kept for callers of older device kinds; always 0.
int CADB_et_inserted(const char* path);
int CADB_rt_inserted(const char* path);
int CADB_ikey_inserted(const char* path);
int CADB_iKey_test(const char* path);
int CADB_paths_from_same_drive(const char* a, const char* b);

// 1 when the path is local or its token is present, asking the callback (or
// the process-wide one) to present it until it answers 0.
int CADB_device_present(const char* path, CADB_DEVICE_REQUEST_CB cb, void* user_data);
void CADB_set_device_request_callback(CADB_DEVICE_REQUEST_CB cb);

}  // namespace vorna
