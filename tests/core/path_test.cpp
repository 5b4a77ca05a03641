/*
 * Checks the CADB_ path functions, BIO_open and the BUFFER file helpers against real files in a
 * temporary directory. Most tests build a table of inputs, clear the error state before each case,
 * then compare the return value, the queued entries and the separate last-error code. Draining the
 * queue empties it, so a case must be judged from one drained copy. Failure values differ between
 * functions (0, -1 or a null pointer), and so do the rules for missing files, which is why they
 * are spelled out per function. The walk tests also share a global list that their callback fills.
 */
#include "core/path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/bio.hpp"
#include "core/buffer.hpp"
#include "tests/core/path_fixture.hpp"
#include "tests/core/queue_entries.hpp"

namespace vorna {

namespace {

namespace fs = std::filesystem;

// (library, function, reason) of each queued entry; lines of the path layer are its own.
std::vector<unsigned long> codes() {
  // Draining empties the queue, so a second call returns an empty list. Entries come oldest first,
  // so back() is the one queued last, by the outermost function that reported.
  std::vector<unsigned long> out;
  for (const QueueEntry& e : drain_queue()) out.push_back(ERR_PACK(e.lib, e.func, e.reason));
  return out;
}

using test::mode_of;
using test::slurp;
using test::spit;
// Supplies dir_, the temporary directory, and at(name), which gives the path of a name inside it.
class Path : public test::TempDirTest {};

// Where record() stores paths. It must point at a live vector before a walk that reaches the
// callback, and tests set it back to null so that it does not outlive their local vector.
std::vector<std::string>* g_seen = nullptr;
// The callback's return value steers the walk: 1 goes on, 0 stops. The arg pointer is already used
// to choose that value, so the list of paths has to travel through g_seen.
int record(const char* path, void* arg) {
  g_seen->push_back(path);
  return arg == nullptr ? 1 : *static_cast<int*>(arg);
}

}  // namespace

TEST(PathNames, MakeFname) {
  struct Case {
    const char *dir, *name, *ext, *want;
  } cases[] = {
      {"d\\", "n", "txt", "d/n.txt"}, {"d", "sub/", nullptr, "d/sub"}, {"d/", "n", ".txt", "d/n.txt"},
      {"d", nullptr, nullptr, "d"},    {nullptr, "n", "e", "n.e"},      {"a\\b", "c\\", nullptr, "a/b/c"},
      {"", "n", nullptr, "/n"},
  };
  for (const Case& c : cases) {
    // The old contents must not show up in the result when any part is given, even when dir is
    // null, as in the case that yields "n.e".
    char buf[CADB_PATH_BUF] = "junk";
    EXPECT_EQ(CADB_make_fname(buf, c.dir, c.name, c.ext), buf);
    EXPECT_STREQ(buf, c.want);
  }
  // With all three parts null the buffer's own text is the input and is normalised in place.
  char buf[CADB_PATH_BUF] = "a\\b\\c\\";
  EXPECT_STREQ(CADB_make_fname(buf, nullptr, nullptr, nullptr), "a/b/c");  // only one trailing '/' goes
  std::strcpy(buf, "x//");
  EXPECT_STREQ(CADB_make_fname(buf, nullptr, nullptr, nullptr), "x/");
  std::strcpy(buf, "d");
  EXPECT_STREQ(CADB_make_fname(buf, buf, "n", nullptr), "d/n");  // a part may be the buffer itself
  EXPECT_EQ(CADB_make_fname(nullptr, "d", "n", nullptr), nullptr);
}

TEST(PathNames, MakeFnameRefusesANameThatDoesNotFit) {
  const std::string dir(1000, 'd');
  char buf[CADB_PATH_BUF];
  // 1000 for dir, 1 for the slash and 22 for the name make 1023. One more character in the next
  // call leaves no room for the NUL.
  ASSERT_NE(CADB_make_fname(buf, dir.c_str(), std::string(22, 'n').c_str(), nullptr), nullptr);
  EXPECT_EQ(std::strlen(buf), 1023u);  // 1023 characters and the NUL fill the buffer
  EXPECT_EQ(CADB_make_fname(buf, dir.c_str(), std::string(23, 'n').c_str(), nullptr), nullptr);
  EXPECT_STREQ(buf, "");  // never a shortened, different name
  // The extension counts too: 1000 + 1 + 1 + 1 for the dot + 30 is 1033.
  EXPECT_EQ(CADB_make_fname(buf, dir.c_str(), "n", std::string(30, 'e').c_str()), nullptr);
}

// The prefix must stand at the very start and in lower case. What follows it does not matter, so
// the bare "pkcs11" counts as a token path.
TEST(PathNames, TokenPaths) {
  struct Case {
    const char* path;
    int token;
  } cases[] = {{"pkcs11:\\softhsm2\\k", 1}, {"pkcs11", 1}, {"pkcs1", 0}, {"PKCS11:x", 0}, {"/pkcs11", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_pkcs11_token(c.path), c.token) << (c.path ? c.path : "NULL");
    EXPECT_EQ(CADB_is_token(c.path), c.token);
  }
}

TEST_F(Path, TokenPathsOfAModuleThatCannotLoad) {
  const char* p = "pkcs11:\\nosuchmodule\\keys\\a";
  EXPECT_EQ(CADB_file_exists(p), 0);
  EXPECT_TRUE(drain_queue().empty());  // the existence test never leaves an entry
  // A failure here, whereas an absent ordinary directory counts as an empty one and gives 1 in
  // WalkCases.
  EXPECT_EQ(CADB_by_dir(p, 0x40, record, nullptr), 0);
  EXPECT_EQ(CADB_is_dir(p), 0);
  EXPECT_EQ(CADB_is_file(p), 0);
  EXPECT_EQ(CADB_is_link(p), 0);
  EXPECT_EQ(CADB_file_size(p), -1);
  ERR_clear_error();
  // The token error is reset along with the queue so that later tests start without it.
  ERR_set_last_token_error(0, 0);
}

TEST_F(Path, Attributes) {
  spit(at("f"), "12345");
  spit(at("empty"), "");
  fs::create_directory(at("d"));
  fs::create_symlink(at("f"), at("lf"));
  fs::create_symlink(at("missing"), at("dangling"));
  // Symbolic links are followed by every query except the link one, so "lf" is both a file and a
  // link, and "dangling" is a link that does not exist.
  struct Case {
    std::string path;
    int dir, file, link, exists;
    int64_t size;
  } cases[] = {
      {at("f"), 0, 1, 0, 1, 5},          {at("empty"), 0, 1, 0, 1, 0},       {at("d"), 1, 0, 0, 1, -2},
      {at("lf"), 0, 1, 1, 1, 5},         {at("dangling"), 0, 0, 1, 0, -1},   {at("missing"), 0, 0, 0, 0, -1},
  };
  for (const Case& c : cases) {
    const char* p = c.path.c_str();
    EXPECT_EQ(CADB_is_dir(p), c.dir) << p;
    EXPECT_EQ(CADB_is_file(p), c.file) << p;
    EXPECT_EQ(CADB_is_link(p), c.link) << p;
    EXPECT_EQ(CADB_file_exists(p), c.exists) << p;
    // The marker -2 means the size is not checked. It is used for the directory, whose size
    // depends on the file system, and it differs from the real failure value -1.
    if (c.size != -2) {
      EXPECT_EQ(CADB_file_size(p), c.size) << p;
    }
  }
  EXPECT_EQ(CADB_is_dir(nullptr), 0);
  EXPECT_EQ(CADB_file_exists(nullptr), 0);
  EXPECT_EQ(CADB_file_size(nullptr), -1);
  EXPECT_EQ(CADB_access(at("f").c_str(), R_OK), 1);
  EXPECT_EQ(CADB_chmod(at("f").c_str(), 0640), 1);
  EXPECT_EQ(mode_of(at("f")), 0640u);
  EXPECT_EQ(CADB_chmod(at("missing").c_str(), 0600), 0);
}

TEST_F(Path, OpenModes) {
  spit(at("f"), "abc");
  struct Case {
    const char* mode;
    bool opens;
  } cases[] = {{"r", true},   {"rb", true},  {"r+", true},  {"rb+", true}, {"r+b", true}, {"wb+", true},
               {"w+b", true}, {"a", false},  {"a+", false}, {"rw", false}, {"", false},   {"w+", false}};
  // All cases share one three-byte file, so a mode that truncated it would also break the size
  // check of the cases after it.
  for (const Case& c : cases) {
    ::BIO* b = BIO_open_ex(at("f").c_str(), c.mode, 16, this);
    // Spelling matters: "wb+" and "w+b" open the file, while "w+" without the b is refused.
    EXPECT_EQ(b != nullptr, c.opens) << c.mode;
    if (b != nullptr) {
      EXPECT_EQ(BIO_get_size(b), 3) << c.mode;  // the read-write modes do not truncate
      EXPECT_EQ(::BIO_get_ex_data(b, 0), nullptr);  // the pair is attached only while opening
      ::BIO_free(b);
    }
  }
  EXPECT_EQ(BIO_open(at("f").c_str(), nullptr), nullptr);
  CADB_clear_error();
  EXPECT_EQ(BIO_open(at("missing").c_str(), "r+b"), nullptr);  // an existing file only
  EXPECT_FALSE(fs::exists(at("missing")));
  CADB_clear_error();

  ::BIO* w = BIO_open(at("f").c_str(), "wb");
  ASSERT_NE(w, nullptr);
  // Plain "wb" is tried last because it destroys the contents the cases above rely on.
  EXPECT_EQ(BIO_get_size(w), 0);  // truncated
  ::BIO_free(w);
}

TEST_F(Path, WriteCreatesDirectoriesAndPrivateFiles) {
  const std::string path = dir_ + "\\a\\b\\c.bin";  // backslashes name the same path
  // Success returns the number of bytes written. The missing parents "a" and "a/b" are created on
  // the way.
  EXPECT_EQ(CADB_write_file_ex(path.c_str(), "hello", 5, 18, nullptr), 5);
  EXPECT_EQ(slurp(at("a/b/c.bin")), "hello");
  EXPECT_EQ(mode_of(at("a")), 0700u);
  EXPECT_EQ(mode_of(at("a/b")), 0700u);
  EXPECT_EQ(mode_of(at("a/b/c.bin")), 0600u);  // despite umask 022

  spit(at("shared"), "old contents");
  ::chmod(at("shared").c_str(), 0644);
  EXPECT_EQ(CADB_write_file(at("shared").c_str(), "new", 3), 3);
  EXPECT_EQ(slurp(at("shared")), "new");
  EXPECT_EQ(mode_of(at("shared")), 0644u);  // an existing file keeps its mode

  // A successful empty write returns 0, the same value as a failure. Only the created file and the
  // empty queue below tell the two apart.
  EXPECT_EQ(CADB_write_file(at("zero").c_str(), "", 0), 0);
  EXPECT_TRUE(fs::exists(at("zero")));
  EXPECT_EQ(fs::file_size(at("zero")), 0u);
  EXPECT_TRUE(drain_queue().empty());
}

TEST_F(Path, WriteFailures) {
  // Each failed write of a non-zero length ends with this entry twice. When the parent directories
  // cannot be made, the entry for function 376 comes before them.
  const unsigned long e320 = ERR_PACK(66, 320, 12);
  fs::create_directory(at("d"));
  spit(at("plain"), "x");
  struct Case {
    std::string path;
    const char* bytes;
    int len;
    std::vector<unsigned long> want;
    int64_t last;
  } cases[] = {
      {at("x"), nullptr, 3, {e320, e320}, LAST_ERROR_INTERNAL},
      {at("d"), "abc", 3, {e320, e320}, LAST_ERROR_FILE_WRITE},          // a directory cannot be opened for writing
      {at("plain/sub/f"), "abc", 3, {ERR_PACK(66, 376, 12), e320, e320}, LAST_ERROR_INTERNAL},  // parents cannot be made
      {"/dev/full", "abc", 3, {e320, e320}, LAST_ERROR_FILE_WRITE},          // the short write shows when stdio flushes
      {at(std::string(1100, 'n')), "abc", 3, {e320, e320}, LAST_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    // Both the queue and the last-error code outlive a call, so each case has to start from a
    // cleared state.
    CADB_clear_error();
    EXPECT_EQ(CADB_write_file(c.path.c_str(), c.bytes, c.len), 0) << c.path;
    auto got = codes();
    // Lower layers may queue entries of their own library before these. Only library 66 is
    // compared, so the expected lists do not depend on them.
    got.erase(std::remove_if(got.begin(), got.end(), [](unsigned long e) { return ERR_GET_LIB(e) != 66; }), got.end());
    EXPECT_EQ(got, c.want) << c.path;
    EXPECT_EQ(ERR_get_last_error(), c.last) << c.path;
  }
  CADB_clear_error();
  EXPECT_EQ(CADB_write_file(nullptr, "abc", 0), 0);
  EXPECT_EQ(codes(), (std::vector<unsigned long>{e320}));  // length 0: no second entry, no soft code
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NONE);
}

TEST_F(Path, PathLengthLimit) {
  // A path of 1023 characters is used, one of 1024 refused.
  std::string p = dir_;
  while (p.size() < 1023 - 201) p += "/" + std::string(200, 'q');
  // The loop adds 201 characters at a time until 822 or more are reached, which keeps the last
  // component at 200 characters or fewer, under the usual 255-byte limit for one name. With a dir_
  // of 20 characters it stops at 824, the slash makes 825, and 198 letters fill up to 1023.
  p += "/";
  p += std::string(1023 - p.size(), 'f');
  ASSERT_EQ(p.size(), 1023u);
  EXPECT_EQ(CADB_write_file(p.c_str(), "ok", 2), 2);
  char buf[4];
  EXPECT_EQ(CADB_read_file(p.c_str(), buf, 4), 2);
  BUFFER* b = BUFFER_read_file(p.c_str());
  ASSERT_NE(b, nullptr);
  BUFFER_free(b);
  const std::string longer = p + "g";
  EXPECT_EQ(CADB_write_file(longer.c_str(), "no", 2), 0);
  EXPECT_EQ(CADB_read_file(longer.c_str(), buf, 4), -1);
  // Erasing a missing file succeeds with 1, so the 0 here shows that the path was refused and not
  // merely not found.
  EXPECT_EQ(CADB_erase_file(longer.c_str()), 0);
  // The source is valid here, so it is the destination's length that makes the copy fail.
  EXPECT_EQ(CADB_copy_file(p.c_str(), longer.c_str(), 0), 0);
  EXPECT_EQ(BUFFER_read_file(longer.c_str()), nullptr);
  CADB_clear_error();
  EXPECT_EQ(CADB_erase_file(p.c_str()), 1);
}

TEST_F(Path, ReadFile) {
  spit(at("f"), "abcdef");
  char buf[16] = {};
  // The length is an upper limit: 4 of the 6 bytes are read here, and a limit of 16 in the next
  // read returns 6.
  EXPECT_EQ(CADB_read_file_ex(at("f").c_str(), buf, 4, 16, nullptr), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(CADB_read_file(at("f").c_str(), buf, sizeof buf), 6);
  EXPECT_EQ(CADB_read_file(at("f").c_str(), buf, 0), 0);
  EXPECT_TRUE(drain_queue().empty());

  fs::create_directory(at("d"));
  struct Case {
    std::string path;
    char* dest;
    int len;
    int64_t last;
  } cases[] = {
      {at("missing"), buf, 4, LAST_ERROR_FILE_READ},
      {at("d"), buf, 4, LAST_ERROR_FILE_READ},
      {at("f"), nullptr, 4, LAST_ERROR_INTERNAL},
      {at("f"), buf, -1, LAST_ERROR_INTERNAL},
  };
  // Failure is -1 because 0 is a valid count, returned above for a length of 0.
  for (const Case& c : cases) {
    CADB_clear_error();
    EXPECT_EQ(CADB_read_file(c.path.c_str(), c.dest, c.len), -1) << c.path;
    auto got = codes();
    ASSERT_FALSE(got.empty());
    // Only the last entry is fixed. Entries before it come from lower layers and depend on the
    // cause.
    EXPECT_EQ(got.back(), ERR_PACK(66, 319, 12));
    EXPECT_EQ(ERR_get_last_error(), c.last) << c.path;
  }
}

TEST_F(Path, BufferReadAndWriteFile) {
  spit(at("empty"), "");
  BUFFER* e = BUFFER_read_file(at("empty").c_str());
  ASSERT_NE(e, nullptr);
  // An empty file still yields a buffer with allocated data that holds a terminating zero byte, so
  // callers may read data[0].
  EXPECT_EQ(e->length, 0);
  ASSERT_NE(e->data, nullptr);
  EXPECT_EQ(e->data[0], 0);
  BUFFER_free(e);

  // 5 letters, the zero byte and the 9 characters of "with zero" make 15. The embedded zero shows
  // that the length, not a string end, decides how much is written and read.
  BUFFER* src = BUFFER_fill("bytes\0with zero", 15);
  EXPECT_EQ(BUFFER_write_file_ex((dir_ + "\\sub\\f.bin").c_str(), src, 16, nullptr), 15);
  BUFFER* back = BUFFER_read_file_ex((dir_ + "\\sub\\f.bin\\").c_str(), 16, nullptr);  // backslashes, trailing one too
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(BUFFER_cmp(src, back), 0);
  // A zero byte follows the data and is not counted in the length.
  EXPECT_EQ(back->data[15], 0);
  BUFFER_free(back);

  // Null arguments give -1 and queue nothing, unlike CADB_write_file, which reports a null path.
  EXPECT_EQ(BUFFER_write_file(nullptr, src), -1);
  EXPECT_EQ(BUFFER_write_file(at("g").c_str(), nullptr), -1);
  EXPECT_TRUE(drain_queue().empty());
  BUFFER_free(src);
}

TEST_F(Path, BufferReadFileFailures) {
  spit(at("huge"), "");
  ASSERT_EQ(::truncate(at("huge").c_str(), 4LL << 30), 0);  // sparse 4 GiB: would wrap to 0
  spit(at("twogig"), "");
  // 2 GiB is 2147483648, one more than a 32-bit int can hold. Both large files are sparse and take
  // up almost no disk space.
  ASSERT_EQ(::truncate(at("twogig").c_str(), 2LL << 30), 0);
  fs::create_directory(at("d"));
  struct Case {
    std::string path;
    // The expected line recorded in the queue entry, which tells the causes apart: 205 for a path
    // that is too long, 214 for a failed open, 220 for a size out of range.
    int line;
  } cases[] = {
      {at("huge"), 220}, {at("twogig"), 220}, {at("missing"), 214}, {at(std::string(1030, 'l')), 205},
      {at("d"), 214},  // a directory is no regular file: refused at the open
  };
  for (const Case& c : cases) {
    CADB_clear_error();
    EXPECT_EQ(BUFFER_read_file(c.path.c_str()), nullptr) << c.path;
    auto q = drain_queue();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.back(), (QueueEntry{7, 106, 12, "n_buffer", c.line})) << c.path;
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);  // the soft 2 after a queued entry
  }
  CADB_clear_error();
  EXPECT_EQ(BUFFER_read_file(nullptr), nullptr);
  EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{7, 106, 12, "n_buffer", 200}}));
}

TEST_F(Path, EraseOverwritesThenUnlinks) {
  spit(at("f"), std::string(10000, 'k'));
  ::chmod(at("f").c_str(), 0400);  // read-only files are erased too
  // Both names share one inode, so the overwritten contents stay readable through "witness" after
  // "f" is unlinked.
  ASSERT_EQ(::link(at("f").c_str(), at("witness").c_str()), 0);  // a second name shows what was written
  EXPECT_EQ(CADB_erase_file_ex(at("f").c_str(), 16, nullptr), 1);
  EXPECT_FALSE(fs::exists(at("f")));
  EXPECT_EQ(slurp(at("witness")), std::string(10000, '\0'));
  // A file that is already gone counts as erased, with no queue entry.
  EXPECT_EQ(CADB_erase_file(at("missing").c_str()), 1);
  EXPECT_TRUE(drain_queue().empty());
}

TEST_F(Path, EraseOfALinkLeavesTheTarget) {
  spit(at("target"), "keep me");
  ::chmod(at("target").c_str(), 0644);
  fs::create_symlink(at("target"), at("link"));
  // Erasing overwrites a file before unlinking it. Following the link would therefore wipe the
  // target, so only the link itself may go.
  EXPECT_EQ(CADB_erase_file(at("link").c_str()), 1);
  EXPECT_FALSE(fs::is_symlink(at("link")));
  EXPECT_EQ(slurp(at("target")), "keep me");
  EXPECT_EQ(mode_of(at("target")), 0644u);  // the target's mode is not touched either
  fs::create_symlink(at("gone"), at("dangling"));
  EXPECT_EQ(CADB_erase_file(at("dangling").c_str()), 1);
  EXPECT_FALSE(fs::is_symlink(at("dangling")));
}

TEST_F(Path, EraseFailures) {
  fs::create_directory(at("d"));
  // Held in a named string because c_str() of the temporary that at() returns would dangle inside
  // the loop.
  const std::string d = at("d");
  for (const char* p : {d.c_str(), static_cast<const char*>(nullptr)}) {
    CADB_clear_error();
    EXPECT_EQ(CADB_erase_file(p), 0);
    auto got = codes();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), ERR_PACK(66, 321, 12));
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  }
  EXPECT_TRUE(fs::is_directory(at("d")));
}

TEST_F(Path, Copy) {
  std::string big(10000, 0);
  // 7 is odd, so any 256 neighbouring bytes are all different, and a block copied to the wrong
  // place or dropped shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  spit(at("src"), big);
  // With the last argument 1 an existing destination is kept and the copy fails. Here "dst" does
  // not exist yet, so the copy succeeds. The same flag makes a case fail in the table below.
  EXPECT_EQ(CADB_copy_file(at("src").c_str(), (dir_ + "\\dst").c_str(), 1), 1);
  EXPECT_EQ(slurp(at("dst")), big);
  spit(at("empty"), "");
  // Copying an empty file over 10000 bytes must leave nothing of the old contents.
  EXPECT_EQ(CADB_copy_file(at("empty").c_str(), at("dst").c_str(), 0), 1);  // replaces
  EXPECT_EQ(slurp(at("dst")), "");
  EXPECT_TRUE(drain_queue().empty());

  const unsigned long e328 = ERR_PACK(66, 328, 12);
  struct Case {
    const char *src, *dst;
    int keep;
    int64_t last;
  };
  // These strings must outlive the table, which stores only their c_str() pointers. The "no/dir/f"
  // case fails because a copy, unlike a write, does not create missing parents.
  const std::string src = at("src"), dst = at("dst"), missing = at("missing"), nodir = at("no/dir/f");
  const Case cases[] = {
      {nullptr, dst.c_str(), 0, LAST_ERROR_BAD_ARGUMENT},
      {src.c_str(), nullptr, 0, LAST_ERROR_BAD_ARGUMENT},
      {missing.c_str(), dst.c_str(), 0, LAST_ERROR_NO_SOURCE_FILE},
      {src.c_str(), dst.c_str(), 1, LAST_ERROR_NONE},
      {src.c_str(), nodir.c_str(), 0, LAST_ERROR_NONE},
      {src.c_str(), src.c_str(), 0, LAST_ERROR_NONE},  // onto itself: refused, the source is kept
  };
  for (const Case& c : cases) {
    CADB_clear_error();
    EXPECT_EQ(CADB_copy_file(c.src, c.dst, c.keep), 0);
    auto got = codes();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), e328);
    EXPECT_EQ(ERR_get_last_error(), c.last);
  }
  // The refused copy onto itself must not have truncated the source first.
  EXPECT_EQ(slurp(at("src")), big);
}

TEST_F(Path, MkdirAndRmdir) {
  fs::create_directory(at("x"));
  spit(at("file"), "f");
  // An existing directory counts as success, but an existing file of that name does not.
  EXPECT_EQ(CADB_mkdir(at("x").c_str()), 1);
  EXPECT_EQ(CADB_mkdir(at("file").c_str()), 0);
  EXPECT_EQ(CADB_mkdir((dir_ + "\\x\\y\\z").c_str()), 1);
  EXPECT_TRUE(fs::is_directory(at("x/y/z")));
  EXPECT_EQ(mode_of(at("x/y")), 0700u);
  EXPECT_EQ(mode_of(at("x/y/z")), 0700u);
  EXPECT_EQ(CADB_mkdir(nullptr), 0);

  spit(at("x/y/z/inside"), "i");
  // A refused removal must leave no trace, so the mode is compared as well as the contents.
  const mode_t before = mode_of(at("x/y/z"));
  EXPECT_EQ(CADB_rmdir(at("x/y/z").c_str()), 0);  // not empty: kept and still usable
  EXPECT_EQ(mode_of(at("x/y/z")), before);
  EXPECT_EQ(slurp(at("x/y/z/inside")), "i");
  fs::remove(at("x/y/z/inside"));
  EXPECT_EQ(CADB_rmdir(at("x/y/z").c_str()), 1);
  EXPECT_FALSE(fs::exists(at("x/y/z")));
  EXPECT_EQ(CADB_rmdir(at("file").c_str()), 0);
  // A missing directory is a failure, whereas CADB_erase_file accepts a missing file.
  EXPECT_EQ(CADB_rmdir(at("missing").c_str()), 0);
}

TEST_F(Path, MakePath) {
  // Only the part before the last separator is created. The last component is taken as a file
  // name.
  EXPECT_EQ(CADB_make_path((dir_ + "\\p\\q\\leaf").c_str()), 1);
  EXPECT_TRUE(fs::is_directory(at("p/q")));
  EXPECT_FALSE(fs::exists(at("p/q/leaf")));
  EXPECT_EQ(CADB_make_path("no-slash"), 1);
  EXPECT_EQ(CADB_make_path("//host"), 1);
  spit(at("f"), "");
  CADB_clear_error();
  // "f" is a regular file, so "f/sub" cannot be created. This is the same 376 entry that precedes
  // the write errors in WriteFailures.
  EXPECT_EQ(CADB_make_path(at("f/sub/leaf").c_str()), 0);
  EXPECT_EQ(codes(), (std::vector<unsigned long>{ERR_PACK(66, 376, 12)}));
}

TEST_F(Path, WalkCases) {
  std::vector<std::string> seen;
  g_seen = &seen;
  EXPECT_EQ(CADB_by_dir(at("missing").c_str(), 0, record, nullptr), 1);  // an absent directory is empty
  EXPECT_TRUE(seen.empty());

  spit(at("plain"), "");
  // A path that names a file is passed to the callback itself, once, with its backslash turned
  // into a slash.
  EXPECT_EQ(CADB_by_dir((dir_ + "\\plain").c_str(), 0, record, nullptr), 1);
  EXPECT_EQ(seen, std::vector<std::string>{at("plain")});
  int stop = 0;
  seen.clear();
  // The 0 from the callback ends the walk and becomes its result.
  EXPECT_EQ(CADB_by_dir(at("plain").c_str(), 0, record, &stop), 0);
  EXPECT_EQ(CADB_by_dir(at("plain").c_str(), 0, nullptr, nullptr), 1);
  EXPECT_EQ(CADB_by_dir(nullptr, 0, record, nullptr), 0);
  g_seen = nullptr;
}

TEST_F(Path, WalkDirectory) {
  fs::create_directories(at("w/sub"));
  spit(at("w/a"), "");
  spit(at("w/sub/b"), "");
  std::vector<std::string> seen;
  g_seen = &seen;
  EXPECT_EQ(CADB_by_dir(at("w").c_str(), 0, record, nullptr), 1);
  // The order in which a directory lists its entries is not defined, so the paths are sorted
  // before comparing.
  std::sort(seen.begin(), seen.end());
  // Without the recursive flag the subdirectory is reported but not entered, so "w/sub/b" is
  // absent.
  EXPECT_EQ(seen, (std::vector<std::string>{at("w/a"), at("w/sub")}));

  seen.clear();
  EXPECT_EQ(CADB_by_dir((dir_ + "\\w\\").c_str(), CADB_BY_DIR_RECURSIVE, record, nullptr), 1);
  ASSERT_EQ(seen.size(), 3u);
  // A path that was not seen gets the index 3, the size of the list. The comparisons below
  // therefore also fail when an entry is missing.
  auto pos = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
  EXPECT_LT(pos(at("w/sub/b")), pos(at("w/sub")));  // a subdirectory's entries come first
  EXPECT_LT(pos(at("w/a")), 3);

  int stop = 0;
  seen.clear();
  EXPECT_EQ(CADB_by_dir(at("w").c_str(), 0, record, &stop), 0);
  EXPECT_EQ(seen.size(), 1u);
  g_seen = nullptr;
}

TEST_F(Path, WalkDoesNotLoopThroughLinks) {
  fs::create_directories(at("w/sub"));
  fs::create_directory_symlink(at("w"), at("w/sub/up"));
  fs::create_directory_symlink(at("w"), at("w/sub/up2"));
  std::vector<std::string> seen;
  g_seen = &seen;
  EXPECT_EQ(CADB_by_dir(at("w").c_str(), CADB_BY_DIR_RECURSIVE, record, nullptr), 1);
  std::sort(seen.begin(), seen.end());
  // Links to directories are reported like other entries but not entered. Following "up" would
  // lead back to "w" and on to "w/sub/up/sub/up" without end.
  EXPECT_EQ(seen, (std::vector<std::string>{at("w/sub"), at("w/sub/up"), at("w/sub/up2")}));
  g_seen = nullptr;
}

}  // namespace vorna
