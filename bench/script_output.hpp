// Bytes a benchmark reads from a generator script that lies beside its
// source: the script is run once with a temporary path, the file it writes is
// read and removed. Empty when the script fails.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vorna::bench {

// source: the caller's __FILE__; script: the script's file name beside it.
inline std::vector<unsigned char> script_output(const std::string& source, const std::string& script) {
  const std::string path = "/tmp/vorna_bench_" + script + "_" + std::to_string(::getpid()) + ".der";
  const std::string dir = source.substr(0, source.rfind('/'));
  const std::string cmd = "bash '" + dir + "/" + script + "' '" + path + "'";
  std::vector<unsigned char> b;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(path, std::ios::binary);
    b.assign(std::istreambuf_iterator<char>(f), {});
  }
  std::remove(path.c_str());
  return b;
}

}  // namespace vorna::bench
