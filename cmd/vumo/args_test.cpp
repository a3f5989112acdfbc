/*
 * Feeds literal argument lists to the parser and compares the options that come out, then checks
 * the layout of the help text and the version line.
 */
#include "args.hpp"

#include <gtest/gtest.h>

namespace vumo::cmd {
namespace {

using Args = std::vector<std::string>;

// Once "send" or "serve" has been read, a later flag no longer counts: "send --open x" keeps
// "--open" as a path, while "--open send x" sets open and leaves "x" as the path.
TEST(ParseArgsTest, CommandsFlagsAndPaths) {
  struct Case {
    Args args;
    std::string command;
    Args paths;
    // Rows that stop after the paths leave these false, so they also check that no flag was set.
    bool background = false, open = false, portable = false;
  } cases[] = {
      {{}, "", {}},
      {{"-h"}, "h", {}},
      {{"--help"}, "help", {}},
      {{"--version"}, "version", {}},
      {{"a.txt", "b.txt"}, "send", {"a.txt", "b.txt"}},
      {{"send", "--open", "x"}, "send", {"--open", "x"}},
      {{"--open", "send", "x"}, "send", {"x"}, false, true},
      {{"serve", "--portable"}, "serve", {}},
      {{"help", "send"}, "send", {}},
      {{"a", "quit"}, "quit", {"a"}},  // a later command replaces, gathered paths stay
      {{"--background", "--bogus", "-x"}, "", {}, true},
      {{"--portable", "install"}, "install", {}, false, false, true},
      {{"password", "extra"}, "password", {}},
      {{"unregister"}, "unregister", {}},
  };
  for (const auto& c : cases) {
    auto o = ParseArgs(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(o.command, c.command) << joined;
    EXPECT_EQ(o.paths, c.paths) << joined;
    EXPECT_EQ(o.background, c.background) << joined;
    EXPECT_EQ(o.open, c.open) << joined;
    EXPECT_EQ(o.portable, c.portable) << joined;
  }
}

TEST(ParseArgsTest, UpdateFlags) {
  auto o = ParseArgs({"--finish-update=/Applications/Vumo.app", "--update-pid=4242", "--update-failed"});
  EXPECT_EQ(o.command, "finish-update");
  EXPECT_EQ(o.finish_bundle, "/Applications/Vumo.app");
  EXPECT_EQ(o.update_pid, 4242);
  EXPECT_TRUE(o.update_failed);
  // A value that is not a number from end to end leaves the pid at 0: "12x" is not cut down to 12.
  EXPECT_EQ(ParseArgs({"--update-pid=abc"}).update_pid, 0);
  EXPECT_EQ(ParseArgs({"--update-pid=12x"}).update_pid, 0);
  EXPECT_EQ(ParseArgs({"--update-pid="}).update_pid, 0);
  EXPECT_EQ(ParseArgs({"--finish-update="}).finish_bundle, "");
}

TEST(HelpTest, ColumnsAndLines) {
  std::string help = HelpText();
  // The count is in bytes: the é takes two in UTF-8, so 51 characters make 52.
  EXPECT_EQ(help.substr(0, 52), "Vumo : échange de fichiers entre vos ordinateurs.\n\n");
  // Each command line: two spaces, the command in a column of 20, the text.
  std::size_t pos = help.find("\n\n") + 2;
  int lines = 0;
  while (pos < help.size()) {
    std::size_t end = help.find('\n', pos);
    std::string line = help.substr(pos, end - pos);
    EXPECT_EQ(line.substr(0, 6), "  vumo") << line;
    // Two spaces and a column of 20 fill indexes 0 to 21, so the text must begin exactly at 22.
    EXPECT_NE(line[22], ' ') << line;
    EXPECT_EQ(line[21], ' ') << line;
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 9);
  EXPECT_EQ(help.back(), '\n');
  EXPECT_EQ(VersionLine("1.0.37"), "vumo 1.0.37\n");
}

}  // namespace
}  // namespace vumo::cmd
