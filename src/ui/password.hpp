#pragma once
// The password of the headless interface: the line stored in "ui-password",
// the check of a typed password against it, and the limiter that bounds how
// many guesses can be made.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/clock.hpp"

namespace vumo::ui {

inline constexpr const char* kPasswordFile = "ui-password";
inline constexpr std::string_view kPasswordScheme = "pbkdf2-sha256";
// What a new line is written with.
inline constexpr std::uint32_t kPasswordIterations = 600'000;
inline constexpr std::size_t kPasswordSaltBytes = 16;
inline constexpr std::size_t kPasswordKeyBytes = 32;
// What a stored line must at least have to be accepted.
inline constexpr std::uint32_t kPasswordMinIterations = 1000;
inline constexpr std::size_t kPasswordMinSaltBytes = 8;
// A password has at least this many bytes.
inline constexpr std::size_t kPasswordMinBytes = 8;

struct PasswordHash {
  std::uint32_t iterations = 0;
  Bytes salt;
  Bytes key;
};

// The line to store for the password: "pbkdf2-sha256$<iterations>$<salt
// hex>$<key hex>", a fresh random salt, PBKDF2-HMAC-SHA256.
// "password_too_short" below kPasswordMinBytes.
Result<std::string> HashPassword(std::string_view password, std::uint32_t iterations = kPasswordIterations);
// Reads a stored line (surrounding white space ignored);
// "password_hash_invalid" unless it has exactly the four fields, the scheme,
// at least kPasswordMinIterations, a salt of at least kPasswordMinSaltBytes
// and a key of kPasswordKeyBytes.
Result<PasswordHash> parsePasswordHash(std::string_view line);
// Whether the password derives the stored key; the keys are compared in
// time that does not depend on where they differ. False for a line that
// does not parse. Slow on purpose: run it off the I/O threads.
bool checkPassword(std::string_view line, std::string_view password);

// Failed logins counted, and for how long.
inline constexpr std::size_t kLoginMaxAttempts = 10;
inline constexpr runtime::Duration kLoginWindow = std::chrono::minutes(10);

// Bounds password guesses: a check may start only while the failures of
// the last kLoginWindow plus the checks in progress stay below
// kLoginMaxAttempts, so parallel guesses count before they finish.
class LoginLimiter {
 public:
  explicit LoginLimiter(runtime::Clock& clock) : clock_(clock) {}
  // Whether a check may start; when it may, it counts as in progress until
  // settle.
  bool reserve();
  // Ends a check that reserve allowed; a failed one is remembered.
  void settle(bool ok);

 private:
  runtime::Clock& clock_;
  std::mutex mu_;
  std::deque<runtime::SteadyTime> failures_;
  std::size_t checking_ = 0;
};

}  // namespace vumo::ui
