#pragma once
// The command line of vumo: commands, flags and the texts it prints.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::cmd {

struct LaunchOptions {
  bool background = false;
  bool update_failed = false;
  bool open = false;
  bool portable = false;
  std::vector<std::string> paths;
  std::string command;  // empty when none was given
  std::string finish_bundle;
  std::int64_t update_pid = 0;
};

// Scans the arguments after the program's own name.
LaunchOptions ParseArgs(const std::vector<std::string>& args);

// The help text (always French), with its final line break.
std::string HelpText();
// "vumo " + version, with its final line break.
std::string VersionLine(std::string_view version);

}  // namespace vumo::cmd
