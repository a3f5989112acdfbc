#include "install/launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace vumo::install {

namespace {

Result<pid_t> Start(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t files;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &files, &attr, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("launch_failed", program + ": " + std::strerror(rc));
  return pid;
}

void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Status Launch(const std::string& program, const std::vector<std::string>& args) {
  auto pid = Start(program, args);
  if (!pid.ok()) return pid.error();
  ReapInBackground(*pid);
  return Ok();
}

Status LaunchChecked(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds grace) {
  auto pid = Start(program, args);
  if (!pid.ok()) return pid.error();
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(*pid, &status, WNOHANG);
    if (got == *pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
      if (WIFEXITED(status)) {
        return Error("launch_failed", program + " exited with " + std::to_string(WEXITSTATUS(status)));
      }
      return Error("launch_failed", program + " ended by signal " + std::to_string(WTERMSIG(status)));
    }
    if (got < 0 && errno != EINTR) return Ok();  // not ours to wait for any more
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ReapInBackground(*pid);
  return Ok();
}

}  // namespace vumo::install
