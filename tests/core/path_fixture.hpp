// Shared pieces of the path-layer tests: whole-file helpers and a fixture
// that gives each test a fresh private folder and a known umask.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/err.hpp"

namespace vorna::test {
inline namespace path_fixture {

inline std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void spit(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

inline mode_t mode_of(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A fresh folder under /tmp for each test, removed afterwards even where a
// test took its permissions away; the umask is 022 during the test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CADB_clear_error();
    char tmpl[] = "/tmp/vorna-path-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    namespace fs = std::filesystem;
    ::umask(old_umask_);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied, ec))
      if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
    CADB_clear_error();
  }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
  mode_t old_umask_ = 0;
};

}  // namespace path_fixture
}  // namespace vorna::test
