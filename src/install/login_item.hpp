#pragma once
// The program in the user's desktop session: the login item (an XDG
// autostart entry that starts the program in the background at login) and
// the file manager's "Send with Vumo" action (a Nautilus script and a KDE
// service menu that run "vumo send" with the selected items), and their
// removal when uninstalling. The files are only written and removed; the
// desktop reads them itself.

#include <string>

#include "base/error.hpp"

namespace vumo::install {

// The application's reverse-DNS identifier: the name of its autostart
// entry and of its service menu.
inline constexpr const char* kAppID = "app.vumo.Vumo";
inline constexpr const char* kActionFrench = "Envoyer avec Vumo";
inline constexpr const char* kActionEnglish = "Send with Vumo";

// Where the user's desktop files live: $XDG_CONFIG_HOME and $XDG_DATA_HOME
// when set to absolute paths, else ~/.config and ~/.local/share.
struct Places {
  std::string config_home;
  std::string data_home;
};
// From the environment; empty members when neither the variable nor HOME
// is usable.
Places SystemPlaces();

// The autostart entry's path.
std::string AutostartPath(const Places& at);

// The text of the autostart entry for the executable.
std::string AutostartEntry(const std::string& exe);

// One argument of a desktop entry's Exec key, quoted when it holds a
// character the key reserves, and written with the key's escapes (a "%"
// doubled, a backslash and control characters escaped), so that the desktop
// passes it on unchanged.
std::string ExecArgument(const std::string& arg);

// The login item: on while its autostart entry exists.
class LoginItem {
 public:
  LoginItem(std::string exe, Places at) : exe_(std::move(exe)), at_(std::move(at)) {}
  bool Enabled() const;
  // On: writes the entry (mode 0644; its folder made with mode 0755). Off:
  // removes it; a missing entry is no error.
  Status SetEnabled(bool on);

 private:
  std::string exe_;
  Places at_;
};

// Whether the user's language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG: the
// first one set) is French.
bool SystemIsFrench();

// The file manager's action for the executable, named in French or in
// English: the Nautilus script (the name is its menu title; the other
// language's script goes) and the KDE service menu. Nothing happens unless
// the executable lies in an application bundle. The first failure to write
// is returned.
Status SyncFileManagerAction(const std::string& exe, const Places& at, bool french);
// Removes both scripts and the service menu; quiet about missing files.
void RemoveFileManagerAction(const Places& at);
// The paths of the Nautilus scripts (French first) and of the service menu.
std::string NautilusScriptPath(const Places& at, bool french);
std::string ServiceMenuPath(const Places& at);

// Switches the login item off and removes the file manager's action;
// errors are ignored.
void Uninstall(const Places& at);

}  // namespace vumo::install
