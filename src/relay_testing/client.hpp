#pragma once
// Scripted relay clients for tests and benchmarks: a relay process started
// on a free loopback port, device identities that sign their requests, and
// small blocking HTTP and WebSocket clients with time-outs.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/keys.hpp"
#include "json/json.hpp"
#include "protocol/card.hpp"
#include "protocol/identity.hpp"

namespace vumo::relay::testing {

// A vumo-relay process with its own folder (database, port file, log).
class RelayProcess {
 public:
  RelayProcess(std::string binary, std::vector<std::string> args);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Starts it (again, on the same database after Stop) and waits until it listens.
  Status Start();
  // Ends it with SIGTERM and waits; returns its exit status.
  int Stop();
  bool Running() const { return pid_ > 0; }

  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string log() const;

 private:
  std::string binary_;
  std::vector<std::string> args_;
  std::string dir_;
  int pid_ = -1;
  int port_ = 0;
};

// A device identity that signs its requests the way devices do.
class TestDevice {
 public:
  static TestDevice New(std::string name);
  const std::string& id() const { return id_; }
  protocol::Card card() const;
  // The Authorization value for a request at the given Unix time (default now).
  std::string Auth(std::string_view method, std::string_view path) const;
  std::string AuthAt(std::string_view method, std::string_view path, std::int64_t t) const;

 private:
  TestDevice(protocol::Identity identity, std::string name);
  protocol::Identity identity_;
  std::string id_;
  std::string name_;
};

std::int64_t UnixNow();

struct HttpReply {
  int status = 0;     // 0: no answer
  std::string error;  // why there is no answer
  std::string body;
  std::string content_type;
  // The code of an {"error": code} body, or "".
  std::string Code() const;
  json::Value Json() const;
};

// How a client reaches a relay that serves TLS: the certificate (PEM) it
// trusts and the name it asks for and checks.
struct TlsClient {
  std::string ca_pem;
  std::string host_name = "localhost";
};

// One request over a fresh connection to host:port ("127.0.0.1" or "::1"),
// over TLS when `tls` is given.
HttpReply Http(const std::string& host, int port, std::string_view method, std::string_view target,
               std::string_view body = {}, std::string_view auth = {}, const TlsClient* tls = nullptr);

struct WsMessage {
  std::string error;  // "" for a message; "closed" when the peer closed; "timeout"; other failures
  bool binary = false;
  std::string data;
  int close_code = 0;
  std::string close_reason;
};

class WsClient {
 public:
  ~WsClient();
  // Opens a WebSocket (over TLS when `tls` is given); a refused handshake
  // gives the error "refused" with the relay's answer in *refusal.
  static Result<std::unique_ptr<WsClient>> Dial(const std::string& host, int port, std::string_view target,
                                                std::string_view auth, HttpReply* refusal = nullptr,
                                                const TlsClient* tls = nullptr);
  Status Send(bool binary, std::string_view data,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));
  Status SendText(std::string_view data) { return Send(false, data); }
  WsMessage Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads one message and keeps only its size, without copying it out
  // (for benchmarks); errors as Read gives them.
  Result<std::size_t> ReadSize(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The closing handshake; afterwards Read is not needed.
  Status Close(int code, std::string_view reason);
  // Drops the connection without a closing handshake.
  void Abort();
  void SetReadLimit(std::size_t bytes);

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Helpers for control-channel scripts.
std::string EnvelopeText(std::string_view type, std::string_view to, const json::Value& body,
                         std::string_view from = {});
// Reads until an envelope of the type arrives (others are skipped) or time runs out.
Result<json::Value> ReadEnvelope(WsClient& ws, std::string_view type,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Resident memory of a process in bytes (from /proc), 0 when unknown.
std::int64_t ResidentBytes(int pid);

}  // namespace vumo::relay::testing
