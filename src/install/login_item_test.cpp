#include "install/login_item.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/common/test_tempdir.hpp"

namespace vumo::install {
namespace {

// How a desktop reads an Exec value back into arguments: the value's
// escapes first (\s \n \t \r \\), then words split at blanks, double quotes
// grouping and, inside them, a backslash taking the next character as it
// is; "%%" is a "%" in or out of quotes (as GLib and KDE read it).
std::vector<std::string> ReadExec(const std::string& value) {
  // First pass, over the whole value, quotes or not: it must finish before words are split. For
  // /a\b the entry holds four backslashes, this pass leaves two, and the quoted branch below
  // leaves one.
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    const char e = value[++i];
    text += e == 's' ? ' ' : e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
  }
  std::vector<std::string> args;
  // Optional, so that no word yet differs from an empty one: a pair of quotes with nothing inside
  // still gives an argument.
  std::optional<std::string> word;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
        *word += '%';
        ++i;
      } else if (c == '\\' && i + 1 < text.size()) {
        *word += text[++i];
      } else {
        *word += c;
      }
    } else if (c == ' ') {
      // The exchange leaves no word open, so a run of blanks adds no empty arguments.
      if (word) args.push_back(*std::exchange(word, std::nullopt));
    } else if (c == '"') {
      quoted = true;
      // A quote may open in the middle of a word, which then simply goes on.
      if (!word) word.emplace();
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      if (!word) word.emplace();
      *word += '%';
      ++i;
    } else {
      if (!word) word.emplace();
      *word += c;
    }
  }
  // The last word has no blank after it to push it.
  if (word) args.push_back(*word);
  return args;
}

// The value of the first line starting with the key and "=". The leading line break keeps "Exec"
// from matching inside "TryExec", but also means a key on the very first line is not found. A
// missing key and an empty value both give "".
std::string KeyOf(const std::string& entry, const std::string& key) {
  auto at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  // Skips the line break, the key and the "=". If the value ends the text without a line break,
  // the length wraps to a huge number and substr stops at the end.
  at += key.size() + 2;
  return entry.substr(at, entry.find('\n', at) - at);
}

// Each path adds another kind of trouble: blanks, a single quote, shell characters, a backslash
// and a percent sign, then control characters. The login item test picks the last one by its
// index.
const char* kPaths[] = {
    "/opt/Vumo.app/Contents/MacOS/vumo",
    "/home/a b/Vumo.app/Contents/MacOS/vumo",
    "/home/it's/Vumo.app/Contents/MacOS/vumo",
    "/home/\"q\"/$HOME/`x`/Vumo.app/Contents/MacOS/vumo",
    "/home/back\\slash/100%/Vumo.app/Contents/MacOS/vumo",
    "/home/line\nbreak\ttab/&;|<>~*?#()/Vumo.app/Contents/MacOS/vumo",
};

TEST(ExecArgumentTest, EveryPathReadsBackAsOneArgument) {
  for (const char* p : kPaths) {
    SCOPED_TRACE(p);
    // The plain second argument shows that the quoting closes where the path ends.
    const std::string value = ExecArgument(p) + " --background";
    // A raw line break would end the key's line in the entry and cut the path short.
    EXPECT_EQ(value.find('\n'), std::string::npos);
    EXPECT_EQ(ReadExec(value), (std::vector<std::string>{p, "--background"}));
  }
  EXPECT_EQ(ExecArgument("/opt/Vumo.app/Contents/MacOS/vumo"), "/opt/Vumo.app/Contents/MacOS/vumo");
  EXPECT_EQ(ExecArgument("/a b"), "\"/a b\"");
  EXPECT_EQ(ExecArgument("/a\\b"), "\"/a\\\\\\\\b\"");
  // A percent sign needs doubling but no quotes.
  EXPECT_EQ(ExecArgument("/100%"), "/100%%");
}

class DesktopFilesTest : public app::testing::TempDirTest {
 protected:
  Places At() { return {Path("config"), Path("data")}; }
};

TEST_F(DesktopFilesTest, TheLoginItemIsTheAutostartEntry) {
  const std::string exe = kPaths[5];
  LoginItem item(exe, At());
  EXPECT_FALSE(item.Enabled());
  ASSERT_TRUE(item.SetEnabled(true).ok());
  EXPECT_TRUE(item.Enabled());
  const std::string path = Path("config/autostart/app.vumo.Vumo.desktop");
  EXPECT_EQ(AutostartPath(At()), path);
  EXPECT_EQ(Mode(path), 0644u);
  EXPECT_EQ(Mode(Path("config/autostart")), 0755u);
  const std::string entry = ReadAll(path);
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_EQ(KeyOf(entry, "Type"), "Application");
  EXPECT_EQ(ReadExec(KeyOf(entry, "Exec")), (std::vector<std::string>{exe, "--background"}));
  // Switching it on again rewrites it; off twice is fine both times.
  ASSERT_TRUE(item.SetEnabled(true).ok());
  ASSERT_TRUE(item.SetEnabled(false).ok());
  EXPECT_FALSE(Exists(path));
  ASSERT_TRUE(item.SetEnabled(false).ok());
  EXPECT_FALSE(item.Enabled());
}

TEST_F(DesktopFilesTest, AnUnwritableConfigurationFolderFails) {
  // A regular file in the folder's place makes creating the folder fail whatever the user's
  // rights, which removing permissions would not do for root.
  WriteAll(Path("config"), "a file where the folder must be");
  Status st = LoginItem("/opt/Vumo.app/Contents/MacOS/vumo", At()).SetEnabled(true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "io_error");
  // With no base folder known, switching on must report an error.
  EXPECT_FALSE(LoginItem("x", Places{}).SetEnabled(true).ok());
}

// The script passes the selected items to "vumo send", whatever the
// executable's path holds.
TEST_F(DesktopFilesTest, TheNautilusScriptSendsTheSelectedItems) {
  // Quotes, a blank and a dollar sign: pasted unquoted into a shell script, this name would be
  // split or expanded.
  const std::string bundle = Path("it's a \"Vumo\" $x.app");
  const std::string exe = bundle + "/Contents/MacOS/vumo";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  WriteAll(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"$(dirname \"$0\")/args\"\n");
  ::chmod(exe.c_str(), 0755);
  ASSERT_TRUE(SyncFileManagerAction(exe, At(), false).ok());
  const std::string script = NautilusScriptPath(At(), false);
  EXPECT_EQ(script, Path("data/nautilus/scripts/Send with Vumo"));
  EXPECT_EQ(Mode(script), 0755u);
  const std::string cmd = "'" + script + "' 'a b.txt' \"c'd\" >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadAll(bundle + "/Contents/MacOS/args"), "send|a b.txt|c'd|");

  const std::string menu = ReadAll(ServiceMenuPath(At()));
  EXPECT_EQ(ServiceMenuPath(At()), Path("data/kio/servicemenus/app.vumo.Vumo.desktop"));
  EXPECT_EQ(KeyOf(menu, "Name"), "Send with Vumo");
  EXPECT_EQ(KeyOf(menu, "MimeType"), "all/all;");
  // The field code must keep its single "%": doubled, the desktop would pass it as text instead of
  // the selected files.
  EXPECT_EQ(ReadExec(KeyOf(menu, "Exec")), (std::vector<std::string>{exe, "send", "%F"}));
}

TEST_F(DesktopFilesTest, TheActionFollowsTheLanguageAndOnlyABundleInstallsIt) {
  const std::string exe = "/opt/Vumo.app/Contents/MacOS/vumo";
  ASSERT_TRUE(SyncFileManagerAction(exe, At(), true).ok());
  EXPECT_TRUE(Exists(Path("data/nautilus/scripts/Envoyer avec Vumo")));
  EXPECT_FALSE(Exists(Path("data/nautilus/scripts/Send with Vumo")));
  EXPECT_EQ(KeyOf(ReadAll(ServiceMenuPath(At())), "Name"), "Envoyer avec Vumo");
  // Both languages share one service menu path, so that file is rewritten, while the script
  // changes its name and the old one has to be deleted.
  ASSERT_TRUE(SyncFileManagerAction(exe, At(), false).ok());
  EXPECT_FALSE(Exists(Path("data/nautilus/scripts/Envoyer avec Vumo")));
  EXPECT_TRUE(Exists(Path("data/nautilus/scripts/Send with Vumo")));
  EXPECT_EQ(KeyOf(ReadAll(ServiceMenuPath(At())), "Name"), "Send with Vumo");
  // A bare executable leaves what is there alone.
  ASSERT_TRUE(SyncFileManagerAction("/usr/bin/vumo", At(), true).ok());
  EXPECT_TRUE(Exists(Path("data/nautilus/scripts/Send with Vumo")));
  EXPECT_FALSE(Exists(Path("data/nautilus/scripts/Envoyer avec Vumo")));
}

TEST_F(DesktopFilesTest, UninstallRemovesTheLoginItemAndTheAction) {
  const std::string exe = "/opt/Vumo.app/Contents/MacOS/vumo";
  ASSERT_TRUE(LoginItem(exe, At()).SetEnabled(true).ok());
  ASSERT_TRUE(SyncFileManagerAction(exe, At(), true).ok());
  // Removal has to go by file name, since this folder also holds scripts of the user's own.
  WriteAll(Path("data/nautilus/scripts/mine"), "a script of the user's");
  Uninstall(At());
  EXPECT_FALSE(LoginItem(exe, At()).Enabled());
  EXPECT_FALSE(Exists(NautilusScriptPath(At(), true)));
  EXPECT_FALSE(Exists(ServiceMenuPath(At())));
  EXPECT_TRUE(Exists(Path("data/nautilus/scripts/mine")));
  Uninstall(At());  // nothing left to remove
}

// Puts the variables back as they were when it goes.
class SavedEnv {
 public:
  explicit SavedEnv(std::vector<const char*> vars) : vars_(std::move(vars)) {
    for (const char* v : vars_) {
      const char* now = std::getenv(v);
      // The text is copied, as later setenv calls may invalidate getenv's pointer; nullopt marks a
      // variable that was unset, as opposed to empty.
      saved_.push_back(now ? std::optional<std::string>(now) : std::nullopt);
    }
  }
  ~SavedEnv() {
    for (std::size_t i = 0; i < vars_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(vars_[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(vars_[i]);
      }
    }
  }

 private:
  // Pointers only, so the names must outlive this object; string literals do. Both lists share
  // their indices.
  std::vector<const char*> vars_;
  std::vector<std::optional<std::string>> saved_;
};

// An empty variable counts as not set. In a LANGUAGE list the first entry decides, so "en_GB:fr"
// is not French; "C" in LC_ALL also ends the search, although LANG says fr_FR.
TEST(SystemIsFrenchTest, TheFirstLanguageVariableSetDecides) {
  SavedEnv keep({"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"});
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lang;
    bool french;
  } cases[] = {
      {"", "", "fr_FR.UTF-8", true},      {"", "", "en_US.UTF-8", false},
      {"", "fr_CA.UTF-8", "en_US", true}, {"en_GB:fr", "fr_FR", "fr_FR", false},
      {"fr:en", "", "en_US", true},       {"", "", "", false},
      {"", "C", "fr_FR", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + "|" + c.lc_all + "|" + c.lang);
    ::setenv("LANGUAGE", c.language, 1);
    ::setenv("LC_ALL", c.lc_all, 1);
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(SystemIsFrench(), c.french);
  }
}

TEST(PlacesTest, XdgFoldersWhenAbsoluteElseHome) {
  SavedEnv keep({"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"});
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("XDG_DATA_HOME", "relative", 1);
  Places p = SystemPlaces();
  EXPECT_EQ(p.config_home, "/cfg");
  // The relative XDG_DATA_HOME is ignored in favour of the folder under HOME.
  EXPECT_EQ(p.data_home, "/home/u/.local/share");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  p = SystemPlaces();
  EXPECT_EQ(p.config_home, "");
}

}  // namespace
}  // namespace vumo::install
