/*
 * Exercises the headless settings against real files in a temporary folder and real environment
 * variables, and the listener helpers against real sockets. The fixture gives each test a data
 * root that does not exist yet and an environment without the program's variables. Tests then
 * write a password file, set variables and compare either the loaded settings or the exact error
 * text. The tables run row after row in one process, so what a row leaves in the environment is
 * still there for the next.
 */
#include "headless.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/common/test_tempdir.hpp"
#include "ui/password.hpp"

namespace vumo::cmd {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// "correct horse", 1000 rounds (the key computed by an independent script).
const std::string kLine =
    "pbkdf2-sha256$1000$00112233445566778899aabbccddeeff$"
    "4c5805526868c915a4cba43d75ec6b0a07152bb7b9ca30501c96ea0f91886829";

// Cleared before and after each test, so neither the caller's shell nor an earlier test can change
// a result. A new variable read by the settings code belongs in this list.
const char* const kVars[] = {"VUMO_UI_ADDR", "VUMO_SHARE_ROOT", "VUMO_DEMO_INVITE", "VUMO_DEMO_SHARE"};

class HeadlessTest : public app::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* v : kVars) ::unsetenv(v);
    // Only named here, not created: the password test relies on setUIPassword making the folder,
    // while WritePassword makes it for the others.
    root_ = Path("root");
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    TempDirTest::TearDown();
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void WritePassword(const std::string& text) {
    fs::create_directories(root_);
    std::ofstream(root_ + "/ui-password", std::ios::binary) << text;
  }
  std::string root_;
};

TEST_F(HeadlessTest, PasswordCommandStoresTheHashOfOneLine) {
  struct Case {
    std::string input;
    // The last row loses both carriage returns, keeps the space inside the line and never reaches
    // the second line.
    std::string password;  // what the stored line must check
  } cases[] = {
      {"exactly8\n", "exactly8"},
      {"exactly8\r\n", "exactly8"},  // the carriage return is not part of it
      {"exactly8", "exactly8"},      // the end of input ends the line
      {"two words\r\r\nand a second line\n", "two words"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    ASSERT_TRUE(setUIPassword(root_, in, out).ok()) << c.input;
    EXPECT_EQ(out.str(), "mot de passe enregistré : redémarrez le service pour l'appliquer\n");
    const std::string stored = ReadFile(root_ + "/ui-password");
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back(), '\n');
    const std::string line = stored.substr(0, stored.size() - 1);
    // Fixes the stored format: 600000 rounds, 32 hex digits of salt and 64 of key. A change to the
    // rounds for new passwords must be made here too.
    EXPECT_TRUE(std::regex_match(line, std::regex("pbkdf2-sha256\\$600000\\$[0-9a-f]{32}\\$[0-9a-f]{64}")))
        << line;
    EXPECT_TRUE(ui::checkPassword(line, c.password)) << c.input;
    // Shows that the carriage return was dropped before hashing, not merely tolerated when
    // checking.
    EXPECT_FALSE(ui::checkPassword(line, c.password + "\r")) << c.input;
  }
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/ui-password").c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits as well, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Only the file itself is left in the data root.
  std::vector<std::string> names;
  // A temporary file left behind by the atomic replacement would show up as a second name.
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"ui-password"});
}

TEST_F(HeadlessTest, ShortPasswordsChangeNothing) {
  WritePassword(kLine + "\n");
  // "seven77" has seven characters. With its carriage return it would be eight, the length
  // accepted in the test above, so the third input fails only if the line ending is dropped before
  // the length is checked.
  for (const char* input : {"seven77\n", "seven77", "seven77\r\n", "\n", ""}) {
    std::istringstream in(input);
    std::ostringstream out;
    Status st = setUIPassword(root_, in, out);
    ASSERT_FALSE(st.ok()) << input;
    EXPECT_EQ(st.error().code(), "password_too_short");
    EXPECT_EQ(out.str(), "");
    // The file must still hold the earlier line, byte for byte.
    EXPECT_EQ(ReadFile(root_ + "/ui-password"), kLine + "\n");
  }
}

TEST_F(HeadlessTest, ServerModeReadsThePasswordFileAndTheEnvironment) {
  const std::string missing = "ui_password_missing: run `vumo password` first";
  auto none = loadServerMode(root_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), missing);
  // In turn: an empty file; a line cut before its key; another scheme's name in place of the first
  // 13 characters; 999 rounds, one fewer than the accepted 1000; and a key short of two hex
  // digits.
  for (const std::string& damaged :
       {std::string(""), kLine.substr(0, kLine.rfind('$')), "scrypt" + kLine.substr(13),
        "pbkdf2-sha256$999" + kLine.substr(18), kLine.substr(0, kLine.size() - 2)}) {
    WritePassword(damaged);
    auto r = loadServerMode(root_);
    ASSERT_FALSE(r.ok()) << damaged;
    EXPECT_EQ(r.error().text(), missing) << damaged;
  }
  // Blanks and line feeds around the stored line are trimmed before it is parsed.
  WritePassword("  " + kLine + "\n\n");
  auto mode = loadServerMode(root_);
  ASSERT_TRUE(mode.ok()) << mode.error().text();
  EXPECT_EQ(mode->password_hash, kLine);
  EXPECT_EQ(mode->listen_addr, ":47321");
  EXPECT_EQ(mode->share_root, "");
  EXPECT_FALSE(mode->demo.enabled);

  ::setenv("VUMO_UI_ADDR", "", 1);
  // A variable set to nothing falls back to the default address, just like an unset one.
  EXPECT_EQ(loadServerMode(root_)->listen_addr, ":47321");
  ::setenv("VUMO_UI_ADDR", "127.0.0.1:8080", 1);
  EXPECT_EQ(loadServerMode(root_)->listen_addr, "127.0.0.1:8080");

  fs::create_directories(Path("share/demo"));
  fs::create_directories(Path("elsewhere"));
  std::ofstream(Path("a-file")) << "x";
  struct Case {
    std::string var;
    std::string value;
    bool ok;
  } roots[] = {
      {"VUMO_SHARE_ROOT", "relative/share", false},
      {"VUMO_SHARE_ROOT", Path("no-such-folder"), false},
      {"VUMO_SHARE_ROOT", Path("a-file"), false},
      {"VUMO_SHARE_ROOT", Path("share") + "/./", true},
  };
  // The accepted row has to stay last: the check after the loop reads the share root that this row
  // leaves in the environment.
  for (const Case& c : roots) {
    ::setenv(c.var.c_str(), c.value.c_str(), 1);
    auto r = loadServerMode(root_);
    EXPECT_EQ(r.ok(), c.ok) << c.value;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), "share_root_invalid") << c.value;
    }
  }
  // The trailing "/./" is gone, so later comparisons work on the cleaned path.
  EXPECT_EQ(loadServerMode(root_)->share_root, Path("share"));
}

TEST_F(HeadlessTest, DemoInvitationsNeedAFolderInsideTheShareRoot) {
  WritePassword(kLine);
  fs::create_directories(Path("share/demo"));
  // This folder and "elsewhere" really exist, so their rows under a share root can fail only
  // because of where they lie.
  fs::create_directories(Path("shared"));
  fs::create_directories(Path("elsewhere"));
  std::ofstream(Path("share/file")) << "x";
  const std::string invalid =
      "demo_share_invalid: VUMO_DEMO_INVITE=1 needs VUMO_DEMO_SHARE, an existing absolute folder inside "
      "VUMO_SHARE_ROOT";
  struct Case {
    std::string invite;
    std::string share;  // "-" leaves the variable unset
    std::string root;   // "" for no share root
    std::string want;   // the demo folder, "off", or "error"
  } cases[] = {
      {"true", Path("share/demo"), "", "off"},
      {"yes", "-", "", "off"},
      {"1 ", Path("share/demo"), "", "off"},
      {"1", "-", "", "error"},
      {"1", "", "", "error"},
      {"1", "share/demo", "", "error"},
      {"1", Path("share/missing"), "", "error"},
      {"1", Path("share/file"), "", "error"},
      {"1", Path("elsewhere"), Path("share"), "error"},
      {"1", Path("shared"), Path("share"), "error"},  // begins like the root, lies beside it
      {"1", Path("share/demo/../../elsewhere"), Path("share"), "error"},
      {"1", Path("elsewhere"), "", Path("elsewhere")},
      {"1", Path("share/demo/"), Path("share"), Path("share/demo")},
      {"1", Path("share"), Path("share"), Path("share")},
  };
  // Each row sets or unsets all three variables, so it does not depend on the row before it.
  for (const Case& c : cases) {
    ::setenv("VUMO_DEMO_INVITE", c.invite.c_str(), 1);
    if (c.share == "-") {
      ::unsetenv("VUMO_DEMO_SHARE");
    } else {
      ::setenv("VUMO_DEMO_SHARE", c.share.c_str(), 1);
    }
    if (c.root.empty()) {
      ::unsetenv("VUMO_SHARE_ROOT");
    } else {
      ::setenv("VUMO_SHARE_ROOT", c.root.c_str(), 1);
    }
    auto r = loadServerMode(root_);
    const std::string what = c.invite + " " + c.share + " " + c.root;
    if (c.want == "error") {
      ASSERT_FALSE(r.ok()) << what;
      EXPECT_EQ(r.error().text(), invalid) << what;
    } else if (c.want == "off") {
      // Anything but exactly "1", even "1 " with a blank, means off, and the folder is then not
      // examined: the "yes" row passes without one.
      ASSERT_TRUE(r.ok()) << what;
      EXPECT_FALSE(r->demo.enabled) << what;
      EXPECT_EQ(r->demo.share_path, "") << what;
    } else {
      ASSERT_TRUE(r.ok()) << what << ": " << r.error().text();
      EXPECT_TRUE(r->demo.enabled) << what;
      EXPECT_EQ(r->demo.share_path, c.want) << what;
    }
  }
}

TEST(LoopbackAddrTest, RecordsWhereALocalLaunchReachesTheListener) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, so the expected text has to be built from the port
  // actually bound.
  auto port = [](const tcp::acceptor& a) { return std::to_string(a.local_endpoint().port()); };
  auto loop = listenAt(io, "127.0.0.1:0");
  ASSERT_TRUE(loop.ok());
  EXPECT_EQ(loopbackAddr(*loop), "127.0.0.1:" + port(*loop));
  auto all = listenAt(io, ":0");
  ASSERT_TRUE(all.ok());
  // A listener on all interfaces is recorded under the loopback address, which a client on the
  // same machine can connect to.
  EXPECT_EQ(loopbackAddr(*all), "127.0.0.1:" + port(*all));
  auto six = listenAt(io, "[::1]:0");
  // A machine without IPv6 cannot open this listener, so the check is skipped there.
  if (six.ok()) {
    EXPECT_EQ(loopbackAddr(*six), "[::1]:" + port(*six));
  }
  // In turn: no port at all, an empty port, one above 65535, a number above 255 in the address, a
  // host name instead of an address, and a negative port.
  for (const char* bad :
       {"nonsense", "127.0.0.1:", "127.0.0.1:99999", "256.1.1.1:80", "nas.example:80", ":-1"}) {
    auto r = listenAt(io, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code(), "listen_failed") << bad;
  }
}

}  // namespace
}  // namespace vumo::cmd
