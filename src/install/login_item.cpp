/*
 * Writes and removes the per-user files that start the program at login and offer it in file
 * managers. SystemPlaces finds the base folders, where an empty string means none is usable;
 * LoginItem and the file manager functions test for that before using a path. Paths put into the
 * files are escaped for their reader: ShellWord for the script, ExecArgument for desktop entries.
 */
#include "install/login_item.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fsutil.hpp"

namespace vumo::install {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback under HOME.
std::string BaseDir(const char* var, const char* under_home) {
  std::string v = Env(var);
  if (!v.empty() && v.front() == '/') return v;
  std::string home = Env("HOME");
  // A relative HOME would put the files under the current folder, so it counts as no folder at
  // all.
  if (home.empty() || home.front() != '/') return "";
  return home + "/" + under_home;
}

Status RemoveFile(const std::string& path) {
  // A file that is already gone counts as removed, so switching off twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
  return Ok();
}

// The executable as one word of the shell, in single quotes.
std::string ShellWord(const std::string& s) {
  // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote and
  // reopens them: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A value of a desktop entry key: no line may break it.
std::string EntryText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::string NautilusScript(const std::string& exe) {
  return "#!/bin/sh\n# Sends the selected files and folders with Vumo.\nexec " + ShellWord(exe) +
         " send \"$@\"\n";
}

std::string ServiceMenu(const std::string& exe, const std::string& title) {
  return "[Desktop Entry]\n"
         "Type=Service\n"
         "MimeType=all/all;\n"
         "Actions=send;\n"
         "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
         "\n"
         "[Desktop Action send]\n"
         "Name=" +
         EntryText(title) +
         "\n"
         "Exec=" +
         ExecArgument(exe) + " send %F\n";
}

}  // namespace

Places SystemPlaces() {
  return {BaseDir("XDG_CONFIG_HOME", ".config"), BaseDir("XDG_DATA_HOME", ".local/share")};
}

std::string AutostartPath(const Places& at) { return at.config_home + "/autostart/" + kAppID + ".desktop"; }

// Applies two layers, which the reader undoes in reverse: Exec quoting first, then entry escapes.
// /opt/a $b becomes "/opt/a \$b", and then "/opt/a \\$b" in the file. A percent sign is doubled
// because a single one starts a field code such as %F.
std::string ExecArgument(const std::string& arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string exec;
  if (quote) exec += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    if (c == '%') exec += '%';
    exec += c;
  }
  if (quote) exec += '"';
  return EntryText(exec);
}

std::string AutostartEntry(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vumo\n"
         "Exec=" +
         ExecArgument(exe) +
         " --background\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool LoginItem::Enabled() const {
  if (at_.config_home.empty()) return false;
  struct stat st {};
  return ::stat(AutostartPath(at_).c_str(), &st) == 0;
}

Status LoginItem::SetEnabled(bool on) {
  if (at_.config_home.empty()) return Error("autostart_failed", "no configuration folder");
  if (!on) return RemoveFile(AutostartPath(at_));
  return WriteFileAtomic(AutostartPath(at_), AutostartEntry(exe_), 0644, 0755);
}

bool SystemIsFrench() {
  // The first variable that is set decides, even against a later one: LC_ALL=en_US.UTF-8 with
  // LANG=fr_FR.UTF-8 gives false.
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = Env(var);
    if (v.empty()) continue;
    return v.size() >= 2 && v.compare(0, 2, "fr") == 0;
  }
  return false;
}

std::string NautilusScriptPath(const Places& at, bool french) {
  return at.data_home + "/nautilus/scripts/" + (french ? kActionFrench : kActionEnglish);
}

std::string ServiceMenuPath(const Places& at) {
  return at.data_home + "/kio/servicemenus/" + kAppID + ".desktop";
}

void RemoveFileManagerAction(const Places& at) {
  if (at.data_home.empty()) return;
  (void)RemoveFile(NautilusScriptPath(at, true));
  (void)RemoveFile(NautilusScriptPath(at, false));
  (void)RemoveFile(ServiceMenuPath(at));
}

Status SyncFileManagerAction(const std::string& exe, const Places& at, bool french) {
  if (exe.find(".app/Contents/MacOS/") == std::string::npos) return Ok();
  if (at.data_home.empty()) return Error("io_error", "no data folder");
  // The script's file name depends on the language, so the one for the other language must go, or
  // both would be offered after a change.
  RemoveFileManagerAction(at);
  // Both must be executable: KDE runs only service menus that are.
  VUMO_TRY_STATUS(WriteFileAtomic(NautilusScriptPath(at, french), NautilusScript(exe), 0755, 0755));
  return WriteFileAtomic(ServiceMenuPath(at), ServiceMenu(exe, french ? kActionFrench : kActionEnglish), 0755,
                         0755);
}

// Removal needs only the places, so an empty executable will do. Errors are dropped so that one
// failure does not keep the other files from being removed.
void Uninstall(const Places& at) {
  (void)LoginItem("", at).SetEnabled(false);
  RemoveFileManagerAction(at);
}

}  // namespace vumo::install
