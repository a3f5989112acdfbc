/*
 * Turns the relay's arguments into a Config, starting from the defaults in the struct and
 * overwriting what is given. Every option but help takes exactly one value, so the loop moves in
 * pairs; numbers go through ParseInt and pipe faults through ParseFault. Rules that involve two
 * options are checked after the loop, because the options may come in either order. The first
 * problem found ends the parsing with an error, and no partly filled Config is returned.
 */
#include "relay/config.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace vumo::relay {
namespace {

Result<std::int64_t> ParseInt(const std::string& flag, const std::string& text, std::int64_t min) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be the number: "12x" reads as 12 but stops before the x, and an empty text
  // gives an error code. Numbers too large for 64 bits are refused the same way.
  if (ec != std::errc() || p != text.data() + text.size() || v < min) {
    return Error("usage", flag + " needs a whole number of at least " + std::to_string(min));
  }
  return v;
}

// Takes one fault such as "flip=3" and sets only its field, so repeated options add up; the same
// kind given twice keeps the later value.
Status ParseFault(const std::string& arg, PipeFaults& f) {
  auto eq = arg.find('=');
  if (eq == std::string::npos) return Error("usage", "--pipe-fault needs kind=value");
  std::string kind = arg.substr(0, eq);
  // The minimum is 1 because 0 in a field means the fault is off. The number is read before the
  // kind is judged, so an unknown kind with a bad number is reported for its number.
  auto v = ParseInt("--pipe-fault " + kind, arg.substr(eq + 1), 1);
  if (!v) return v.error();
  if (kind == "drop") {
    f.drop_message = *v;
  } else if (kind == "delay") {
    f.delay_ms = *v;
  } else if (kind == "flip") {
    f.flip_offset = *v;
  } else if (kind == "cut") {
    f.cut_after = *v;
  } else if (kind == "pipes") {
    f.pipes = *v;
  } else {
    return Error("usage", "unknown pipe fault " + kind);
  }
  return Ok();
}

}  // namespace

// The defaults named in this text are written out by hand and have to follow those in Config, for
// example 604800 for 7 * 86400 seconds.
std::string UsageText() {
  return R"(usage: vumo-relay [options]
  --listen HOST:PORT     address to listen on (repeatable; default 127.0.0.1:47300;
                         a loopback IPv4 address also listens on [::1] at the same port)
  --db PATH              SQLite file of devices and invitations (default vumo-relay.db)
  --tls-cert PATH        certificate chain (PEM); with --tls-key, serve TLS
  --tls-key PATH         private key (PEM)
  --registration MODE    open, password or invite (default open)
  --join-key-file PATH   file holding the registration password (mode password)
  --updates DIR          serve version.json and update archives from DIR
  --port-file PATH       write the listening port to PATH once listening
  --threads N            I/O threads, each serving its own connections
                         (default: one per core, at most 8)
  --max-devices N        registered devices at most (0: no limit)
  --quota BYTES          relayed bytes per device and period (0: no limit)
  --quota-period P       day or month (default day)
  --max-pipes N          relay pipes a device may hold at once (default 32)
  --invite-max-open N    open invitations per device (default 20)
  --inactive-days N      drop devices not seen for N days (default 365)
  --unlinked-days N      announced to devices (default 90)
  --invite-ttl S         lifetime of an invitation created without one (default 604800)
  --pipe-wait S          how long a pipe leg waits for its partner (default 90)
  --pair-code-ttl S      lifetime of a pairing code (default 600)
  --write-timeout S      close a control channel whose device takes no message for S seconds
                         while one is being written (default 60)
  --max-connections-per-address N
                         open connections from one address (an IPv6 address counts by
                         its /64) (default 256; 0: no limit)
  --joins-per-address N  pairing joins from one address a minute (default 10; 0: no limit)
  --registrations-per-address N
                         new devices registered from one address an hour (default 30;
                         0: no limit)
test switches (off unless given):
  --observe PATH         append every envelope and pipe byte count to PATH (JSON lines)
  --refuse-type TYPE     answer envelopes of TYPE with an error (repeatable)
  --pipe-fault K=V       drop=N (Nth message), delay=MS, flip=N (Nth byte), cut=N (bytes),
                         pipes=N (only the first N pipes) (repeatable)
  --observed IP          answer /v1/observed with IP
)";
}

Result<Config> ParseArgs(const std::vector<std::string>& args) {
  Config c;
  bool listen_given = false;
  std::string join_key_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help is only seen where an option is expected: in "--db --help" it is taken as the file
    // name. A mistake earlier in the line is reported instead of the help.
    if (a == "--help" || a == "-h") return Error("help", UsageText());
    if (a.rfind("--", 0) != 0) return Error("usage", "unexpected argument " + a);
    // This comes before the option's name is looked up, so an unknown option at the very end is
    // reported as lacking a value.
    if (i + 1 >= args.size()) return Error("usage", a + " needs a value");
    const std::string& v = args[++i];
    // Reads the current value as a number and writes it to out only when it is valid. The flag's
    // name goes along for the message.
    auto num = [&](std::int64_t& out, std::int64_t min) -> Status {
      auto n = ParseInt(a, v, min);
      if (!n) return n.error();
      out = *n;
      return Ok();
    };
    if (a == "--listen") {
      // Only the first --listen clears the default address; later ones are added to the list.
      if (!listen_given) c.listen.clear();
      listen_given = true;
      c.listen.push_back(v);
    } else if (a == "--db") {
      c.db = v;
    } else if (a == "--tls-cert") {
      c.tls_cert = v;
    } else if (a == "--tls-key") {
      c.tls_key = v;
    } else if (a == "--registration") {
      if (v != "open" && v != "password" && v != "invite") {
        return Error("usage", "--registration is open, password or invite");
      }
      c.registration = v;
    } else if (a == "--join-key-file") {
      join_key_file = v;
    } else if (a == "--updates") {
      c.updates_dir = v;
    } else if (a == "--port-file") {
      c.port_file = v;
    } else if (a == "--threads") {
      std::int64_t n = 0;
      VUMO_TRY_STATUS(num(n, 1));
      // Capped before narrowing, so that a huge number cannot wrap in the int: 1000 becomes 256.
      // The value 0, which leaves the choice to the number of cores, cannot be given, only left as
      // the default.
      c.threads = static_cast<int>(std::min<std::int64_t>(n, 256));
    } else if (a == "--max-devices") {
      // Options with a minimum of 0 take zero as no limit; those with a minimum of 1 have no such
      // setting.
      VUMO_TRY_STATUS(num(c.max_devices, 0));
    } else if (a == "--quota") {
      VUMO_TRY_STATUS(num(c.quota_bytes, 0));
    } else if (a == "--quota-period") {
      if (v != "day" && v != "month") return Error("usage", "--quota-period is day or month");
      c.quota_period = v;
    } else if (a == "--max-pipes") {
      VUMO_TRY_STATUS(num(c.max_pipes, 1));
    } else if (a == "--invite-max-open") {
      VUMO_TRY_STATUS(num(c.invite_max_open, 1));
    } else if (a == "--inactive-days") {
      VUMO_TRY_STATUS(num(c.inactive_days, 1));
    } else if (a == "--unlinked-days") {
      VUMO_TRY_STATUS(num(c.unlinked_days, 1));
    } else if (a == "--invite-ttl") {
      VUMO_TRY_STATUS(num(c.invite_ttl_default, 1));
    } else if (a == "--pipe-wait") {
      VUMO_TRY_STATUS(num(c.pipe_wait_seconds, 1));
    } else if (a == "--pair-code-ttl") {
      VUMO_TRY_STATUS(num(c.pair_code_ttl, 1));
    } else if (a == "--write-timeout") {
      std::int64_t seconds = 0;
      VUMO_TRY_STATUS(num(seconds, 1));
      // Capped at one day before the multiplication, which could overflow otherwise. The largest
      // result is 86,400,000 ms.
      c.write_timeout_ms = std::min<std::int64_t>(seconds, 86400) * 1000;
    } else if (a == "--max-connections-per-address") {
      VUMO_TRY_STATUS(num(c.max_connections_per_address, 0));
    } else if (a == "--joins-per-address") {
      VUMO_TRY_STATUS(num(c.joins_per_address, 0));
    } else if (a == "--registrations-per-address") {
      VUMO_TRY_STATUS(num(c.registrations_per_address, 0));
    } else if (a == "--observe") {
      c.observe_path = v;
    } else if (a == "--refuse-type") {
      c.refuse_types.insert(v);
    } else if (a == "--pipe-fault") {
      VUMO_TRY_STATUS(ParseFault(v, c.faults));
    } else if (a == "--observed") {
      c.observed_override = v;
    } else {
      return Error("usage", "unknown option " + a);
    }
  }
  // Unequal emptiness means that just one of the two was given.
  if (c.tls_cert.empty() != c.tls_key.empty()) return Error("usage", "--tls-cert and --tls-key go together");
  if (!join_key_file.empty()) {
    std::ifstream in(join_key_file);
    if (!in) return Error("usage", "cannot read " + join_key_file);
    std::stringstream ss;
    ss << in.rdbuf();
    // Line breaks at the end are stripped, as editors tend to add one: "secret\r\n" becomes
    // "secret". Spaces and breaks further in stay part of the key.
    std::string key = ss.str();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    c.join_key = key;
  }
  // Also catches a key file that is empty or holds nothing but line breaks.
  if (c.registration == "password" && c.join_key.empty()) {
    return Error("usage", "--registration password needs a non-empty --join-key-file");
  }
  return c;
}

}  // namespace vumo::relay
