#pragma once
// Writing this computer's clipboard with the desktop's tools: wl-copy under
// Wayland, then xclip, then xsel, each looked up on the search path and run
// with the item on its standard input (pictures with the tool's type
// option). Tests put recording stand-ins of the tools on the path.
//
// Blocks while a tool runs (at most the time-out): call it off the I/O
// threads.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo::desktop {

// How long one tool may take to take the item.
inline constexpr std::chrono::seconds kClipboardToolTimeout{10};

class ClipboardWriter {
 public:
  virtual ~ClipboardWriter() = default;
  // Puts the item on the clipboard. Kind "image" with mime "image/png" or
  // "image/jpeg" (any other picture type: "clipboard_image_unsupported");
  // every other kind is text. "clipboard_tool_missing" when no tool took
  // it.
  virtual Status Write(std::string_view kind, std::string_view mime, ByteView data) = 0;
};

struct ClipboardOptions {
  // Where the tools are looked up; the environment's PATH when empty.
  std::string path;
  // A Wayland session (WAYLAND_DISPLAY set): wl-copy comes first.
  bool wayland = false;
  std::chrono::milliseconds timeout = kClipboardToolTimeout;
};
std::shared_ptr<ClipboardWriter> NewClipboardWriter(ClipboardOptions options);

// The writer for this process's environment (PATH and WAYLAND_DISPLAY as
// they are now).
std::shared_ptr<ClipboardWriter> SystemClipboard();

// One tool's command line for an item: the program's name and its
// arguments; none when the tool cannot take it (xsel and pictures).
struct ClipboardCommand {
  std::string tool;
  std::vector<std::string> args;
};
std::vector<ClipboardCommand> ClipboardCommands(bool wayland, std::string_view kind, std::string_view mime);

// Runs the program (a path) on the process runner with the arguments and
// data on its standard input, its output and error going nowhere and no
// other descriptor of this process, and waits for it until the time-out
// (then it is killed). The error of a start that failed, "tool_timeout", or
// "tool_failed" for an exit other than 0 or an item not taken whole.
Status RunWithInput(const std::string& program, const std::vector<std::string>& args, ByteView input,
                    std::chrono::milliseconds timeout);

}  // namespace vumo::desktop
