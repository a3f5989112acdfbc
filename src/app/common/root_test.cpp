/*
 * Runs DefaultRoot over combinations of the three variables it depends on. For each row, guard
 * objects set the environment, the result is compared, and the guards put the old values back as
 * the iteration ends, so rows do not affect each other.
 */
#include "app/common/root.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vumo::app {
namespace {

// Sets or unsets an environment variable for one test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because that call may invalidate the pointer
    // from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    // nullptr unsets the variable, while "" sets it to an empty value; the table needs both.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the guard; the string literals used below do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultRootTest, EnvironmentRules) {
  struct Case {
    const char* vumo_home;
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: an error
  };
  const Case cases[] = {
      {"/data/vumo", "/x", "/h", "/data/vumo"},
      {"relative/root", nullptr, "/h", "relative/root"},  // used unchanged
      {"", "/x", "/h", "/x/Vumo"},                        // empty counts as unset
      {nullptr, "/x", "/h", "/x/Vumo"},
      {nullptr, "rel", "/h", "/h/.config/Vumo"},  // relative XDG dir ignored
      {nullptr, "", "/h", "/h/.config/Vumo"},
      {nullptr, nullptr, "/h", "/h/.config/Vumo"},
      {nullptr, nullptr, nullptr, nullptr},
      {nullptr, "rel", "", nullptr},
  };
  for (const Case& c : cases) {
    ScopedEnv a("VUMO_HOME", c.vumo_home);
    ScopedEnv b("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv d("HOME", c.home);
    auto got = DefaultRoot();
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().code(), "config_dir_unknown");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace vumo::app
