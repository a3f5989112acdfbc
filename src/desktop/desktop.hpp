#pragma once
// What the program asks of the desktop it runs on: native choosers, opening
// and revealing files and links, notifications, and the interface shown as
// a browser app window with a profile folder of its own. One interface, a
// Linux layer that drives command-line tools (xdg-open, notify-send, zenity
// or kdialog, a Chromium-family browser, wmctrl), and a recording double
// that carries nothing out: it appends every call to a file and answers the
// choosers from a scripted queue, so tests never open anything.
//
// Every call may block on an outside program (a chooser waits for the
// user): call them off the I/O threads.

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vumo::desktop {

// With this variable naming a file, System() is the recording double
// writing to it.
inline constexpr const char* kRecordEnv = "VUMO_DESKTOP_RECORD";
// The double's chooser answers: one line per answer, taken from the top;
// the chosen paths separated by tabs, an empty line for a cancelled chooser,
// "unavailable" for one that cannot be shown. No line left: unavailable.
inline constexpr const char* kPicksEnv = "VUMO_DESKTOP_PICKS";
// "1": the double behaves as if a Chromium-family browser were installed
// (app windows open and can be raised); otherwise there is none.
inline constexpr const char* kAppBrowserEnv = "VUMO_DESKTOP_APP_BROWSER";

// "1": the double behaves as if no browser could be shown (no display):
// opening a link or an app window is recorded, then fails.
inline constexpr const char* kNoBrowserEnv = "VUMO_DESKTOP_NO_BROWSER";
// The window size of an app window opened on a fresh profile.
inline constexpr int kAppWindowWidth = 1100;
inline constexpr int kAppWindowHeight = 760;

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Several files; empty when the user cancels; "picker_unavailable" when
  // no chooser can be shown.
  virtual Result<std::vector<std::string>> PickFiles(const std::string& prompt) = 0;
  // Several folders, the same way.
  virtual Result<std::vector<std::string>> PickFolders(const std::string& prompt) = 0;
  // One folder; "" when cancelled.
  virtual Result<std::string> PickFolder(const std::string& prompt) = 0;
  // Opens a URL or a path with its default handler, without waiting;
  // "open_failed" when the opener cannot be started.
  virtual Status OpenURL(const std::string& target) = 0;
  // Shows the item in the file manager; "open_failed" as OpenURL.
  virtual Status Reveal(const std::string& path) = 0;
  // "notify_failed" when the notification cannot be shown.
  virtual Status Notify(const std::string& title, const std::string& body) = 0;
  // Opens the URL in a chromeless window of a Chromium-family browser
  // using the profile folder (made with mode 0700 when missing); a fresh
  // profile gets kAppWindowWidth by kAppWindowHeight. "no_app_browser" or
  // "open_failed".
  virtual Status OpenAppWindow(const std::string& url, const std::string& profile) = 0;
  // True when the running browser of that profile was brought forward.
  virtual bool RaiseAppWindow(const std::string& profile) = 0;
};

struct LinuxOptions {
  // Where tools are looked up; the environment's PATH when empty.
  std::string path;
  // Whether a graphical session is there (DISPLAY or WAYLAND_DISPLAY);
  // without one no chooser can be shown.
  bool graphical = true;
};
std::shared_ptr<Desktop> NewLinuxDesktop(LinuxOptions options);

struct RecordingOptions {
  std::string record;  // the file every call is appended to, one line each
  std::string picks;   // the chooser answers (see kPicksEnv); none: unavailable
  bool app_browser = false;
  bool no_browser = false;  // see kNoBrowserEnv
};
std::shared_ptr<Desktop> NewRecordingDesktop(RecordingOptions options);

// The desktop of this process, chosen once from the environment: the
// recording double when kRecordEnv is set, else the Linux layer.
std::shared_ptr<Desktop> System();

// Splits a tool's output into lines: CR LF read as LF, each line trimmed of
// white space, empty lines dropped.
std::vector<std::string> SplitLines(const std::string& text);

// The process id a Chromium profile's "SingletonLock" names (its target is
// "<host>-<pid>"); 0 when the link is missing, malformed or names no
// running process.
int LockedBrowserPID(const std::string& profile);

// The arguments of an app window (see OpenAppWindow).
std::vector<std::string> AppArgs(const std::string& url, const std::string& profile, bool fresh);

}  // namespace vumo::desktop
