// What the benchmarks share: stopping with a reason, durations in seconds,
// the resident memory of a process and fresh folders to work in.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace vumo::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void Die(const std::string& program, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
  std::exit(1);
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline long RssKiB(int pid) {
  std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A fresh folder named prefix followed by six random characters, in
// VUMO_BENCH_DIR when set, else in /tmp. Creating files costs more in a part
// of the file system where many were deleted within the last minutes (the
// file system looks past their freed inodes), so a shared machine whose
// /tmp sees other programs' churn measures that churn too; a folder of its
// own elsewhere keeps it out.
inline std::string MakeBenchDir(const std::string& program, const std::string& prefix) {
  const char* base = std::getenv("VUMO_BENCH_DIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) Die(program, "mkdtemp " + tmpl);
  return tmpl;
}

}  // namespace vumo::bench
