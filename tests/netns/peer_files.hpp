#pragma once
// What the namespace bed's device programs share: dying with a message,
// polling, and the files they trade their cards through.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/eventually.hpp"

namespace vumo::netns {

// Ends the program with exit status 1 after a line on stderr, prefixed with
// the program's name (each program defines it).
[[noreturn]] void Die(const std::string& why);

using runtime::testing::Eventually;

// Writes the whole file under a temporary name, then renames it, so that
// the other program never reads half of it.
inline void WriteAtomic(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << text;
    if (!f) Die("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace vumo::netns
