#pragma once
// The relay's command line.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vumo::relay {

// Faults injected into relay pipes (test switch --pipe-fault). Each value 0 is off.
struct PipeFaults {
  std::int64_t drop_message = 0;  // the Nth message (from 1) of each direction is not forwarded
  std::int64_t delay_ms = 0;      // every forwarded message waits this long first
  std::int64_t flip_offset = 0;   // the byte at this offset (from 1) of each direction is flipped
  std::int64_t cut_after = 0;     // after this many bytes of a direction both legs are dropped
  std::int64_t pipes = 0;         // faults apply to the first N pipes only; 0: to all
  bool any() const { return drop_message || delay_ms || flip_offset || cut_after; }
};

struct Config {
  std::vector<std::string> listen = {"127.0.0.1:47300"};
  std::string db = "vumo-relay.db";
  std::string tls_cert;
  std::string tls_key;
  std::string registration = "open";  // "open", "password" or "invite"
  std::string join_key;               // read from --join-key-file
  std::string updates_dir;            // static update files ("version.json", archives)
  std::string port_file;              // the bound port is written here once listening
  int threads = 0;                    // 0: chosen from the number of cores

  std::int64_t max_devices = 0;  // 0: no limit
  std::int64_t quota_bytes = 0;  // per device and period; 0: no limit
  std::string quota_period = "day";
  std::int64_t max_pipes = 32;
  std::int64_t invite_max_open = 20;
  std::int64_t inactive_days = 365;
  std::int64_t unlinked_days = 90;
  std::int64_t invite_ttl_default = 7 * 86400;
  std::int64_t pipe_wait_seconds = 90;
  std::int64_t pair_code_ttl = 600;
  std::int64_t pipe_hold_bytes = 1 << 20;  // held per direction of a pipe before reading stops
  // A control channel whose device has not taken the message being written
  // within this time is closed.
  std::int64_t write_timeout_ms = 60'000;

  // Per source address (an IPv6 address by its /64); 0: no limit.
  std::int64_t max_connections_per_address = 256;  // open at once
  std::int64_t joins_per_address = 10;             // pairing joins a minute
  std::int64_t registrations_per_address = 30;     // new devices an hour

  // Test switches, off unless given.
  std::string observe_path;
  std::set<std::string> refuse_types;
  PipeFaults faults;
  std::string observed_override;
};

// Parses argv (without argv[0]). "--help" gives the error "help" whose
// detail is the usage text.
Result<Config> ParseArgs(const std::vector<std::string>& args);
std::string UsageText();

}  // namespace vumo::relay
