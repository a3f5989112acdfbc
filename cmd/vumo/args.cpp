/*
 * Turns the command line into a LaunchOptions record in one pass from left to right, and supplies
 * the help and version texts. Flags set fields and the pass goes on, while send, serve, password
 * and unregister end it. Parsing never fails: unknown flags are skipped and a bad number becomes
 * 0.
 */
#include "args.hpp"

#include <charconv>

namespace vumo::cmd {
namespace {

// substr clamps to the length of s, so a text shorter than the prefix compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The whole text must be a number that fits: "4711" gives 4711, while "47x", an empty text or an
// overflow gives 0.
std::int64_t DecimalOrZero(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

LaunchOptions ParseArgs(const std::vector<std::string>& args) {
  LaunchOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--background") {
      o.background = true;
    } else if (a == "--open") {
      o.open = true;
    } else if (a == "--portable") {
      o.portable = true;
    } else if (a == "--update-failed") {
      o.update_failed = true;
    } else if (StartsWith(a, "--finish-update=")) {
      o.command = "finish-update";
      o.finish_bundle = std::string(a.substr(16));
    } else if (StartsWith(a, "--update-pid=")) {
      o.update_pid = DecimalOrZero(a.substr(13));
    } else if (a == "send") {
      o.command = "send";
      // Everything after send is a path, even "--open" or "quit"; a final send leaves the list
      // empty.
      o.paths.insert(o.paths.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (a == "serve" || a == "password" || a == "unregister") {
      o.command = std::string(a);
      break;
    } else if (a == "install" || a == "uninstall" || a == "quit" || a == "version" || a == "--version" ||
               a == "help" || a == "--help" || a == "-h") {
      while (StartsWith(a, "-")) a.remove_prefix(1);
      o.command = std::string(a);
    } else if (StartsWith(a, "-")) {
      // Unknown flags are ignored, never an error.
    } else {
      // A bare path does not end the pass: "a.txt --open b.txt" collects both paths and sets open.
      o.paths.emplace_back(a);
      o.command = "send";
    }
  }
  return o;
}

std::string HelpText() {
  return "Vumo : échange de fichiers entre vos ordinateurs.\n"
         "\n"
         "  vumo                ouvrir Vumo\n"
         "  vumo send <chemins> envoyer des fichiers ou des dossiers\n"
         "  vumo install        installer pour cet utilisateur\n"
         "  vumo quit           arrêter Vumo\n"
         "  vumo serve          lancer en service sans écran (NAS, serveur)\n"
         "  vumo password       définir le mot de passe de l'interface du service (lu sur l'entrée "
         "standard)\n"
         "  vumo unregister     retirer cet appareil du relais (avant d'effacer ses données)\n"
         "  vumo uninstall      désinstaller\n"
         "  vumo version        afficher la version\n";
}

std::string VersionLine(std::string_view version) { return "vumo " + std::string(version) + "\n"; }

}  // namespace vumo::cmd
