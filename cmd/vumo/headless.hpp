#pragma once
// Headless server mode from the command line: "vumo password" stores the
// interface's password, "vumo serve" reads it with the environment's
// settings and runs the serving instance without a desktop.

#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "app/core/app.hpp"
#include "applog/log.hpp"
#include "base/error.hpp"
#include "serve.hpp"

namespace vumo::cmd {

inline constexpr const char* kDefaultServerAddr = ":47321";
inline constexpr const char* kPasswordSaved =
    "mot de passe enregistré : redémarrez le service pour l'appliquer";

// Reads one line from in (to the first line feed or the end), drops its
// trailing carriage returns and line feeds, and stores the line's hash in
// "ui-password" in the data root (mode 0600, replaced atomically); then
// prints the confirmation on out. "password_too_short" leaves the file as
// it was.
Status setUIPassword(const std::string& root, std::istream& in, std::ostream& out);
// The command: setUIPassword on standard input, with echo off while it
// reads when standard input is a terminal.
Status PasswordCommand(const std::string& root, std::istream& in);

// The headless settings: the password line from "ui-password", the address
// from VUMO_UI_ADDR, the share root from VUMO_SHARE_ROOT and the demo
// settings.
Result<ServerMode> loadServerMode(const std::string& root);
// Demo invitations: on only when VUMO_DEMO_INVITE is exactly "1"; then
// VUMO_DEMO_SHARE must be an existing absolute folder, inside the share root
// when there is one.
Result<app::DemoConfig> loadDemo(const std::string& share_root);

// "vumo serve": refuses when an instance serves the data root, loads the
// settings, and runs the instance until a signal ends it.
Status serveHeadless(const std::string& root, const std::string& exe, std::shared_ptr<applog::Logger> log);

}  // namespace vumo::cmd
