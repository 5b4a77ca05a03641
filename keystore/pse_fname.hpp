// Names of the files of a PSE directory.
#pragma once

namespace vorna {

// Indexes of the table of PSE file names.
enum : int {
  PSE_FILE_MKEY = 0,   // "mk.db3": the share blob without its last share
  PSE_FILE_MASKS = 1,  // "masks.db3": the last share, or its password-protected blob
  PSE_FILE_KEK = 2,    // "kek.opq": the KEK sealed under the master key
  PSE_FILE_RAND = 3,   // "rand.opq": the random state sealed under the KEK
  PSE_FILE_KEYS = 4,   // "keys": directory of private-key files
  PSE_FILE_STORE = 5,  // "store.pfx": the container store kept beside the PSE
  PSE_FILE_COUNT = 6,
};

// Key files are named with this format from their index; the PSE's own key
// has index 1.
inline constexpr const char* PSE_KEY_FNAME_FORMAT = "%8.8X.key";
inline constexpr unsigned PSE_OWN_KEY_INDEX = 1;
// Directories this long or longer are refused.
inline constexpr int PSE_DIR_MAX = 1012;

// The table name of an index, or NULL.
const char* PSE_file_name(int index);
// buf (CADB_PATH_BUF bytes) = directory + '/' + the table name of the index,
// or NULL for no directory, one of PSE_DIR_MAX characters or more, or an
// unknown index.
char* PSE_CTX_make_fname(char* buf, const char* dir, int index);
// buf = directory/keys/00000001.key, or directory/keys/ and the index with
// PSE_KEY_FNAME_FORMAT; NULL as above.
char* PSE_CTX_pkey_fname(const char* dir, char* buf);
char* PSE_CTX_pkey_fname_by_index(const char* dir, unsigned index, char* buf);

}  // namespace vorna
