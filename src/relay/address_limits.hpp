#pragma once
// What one source address may hold or do at the relay: open connections,
// and how many new devices it registers. An IPv6 address counts by its /64,
// the block one host or one home network is given, so that a host cannot
// step past a limit by changing the low bits of its address. The limits are
// generous: many devices may share one address behind a NAT.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/config.hpp"
#include "relay/rate_window.hpp"

namespace vumo::relay {

// The key an address is counted under: an IPv4 address as it is, an IPv6
// address by its /64 ("2001:db8:1:2::/64"), any other text as given.
std::string AddressKey(std::string_view address);

class AddressLimits;

// One open connection counted against its address, given back when the
// slot is destroyed. An empty slot (default-made) counts nothing.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { Release(); }

 private:
  friend class AddressLimits;
  ConnectionSlot(AddressLimits* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
  void Release();

  AddressLimits* owner_ = nullptr;
  std::string key_;
};

class AddressLimits {
 public:
  explicit AddressLimits(const Config& config);

  // A slot for one more open connection from the address; none when the
  // address already holds as many as allowed.
  std::optional<ConnectionSlot> TakeConnection(std::string_view address);
  std::int64_t OpenConnections(std::string_view address);

  // Counts one registration of a new device from the address at now_ms (a
  // clock that does not go back); false, counting nothing, when the address
  // registered as many within the last hour.
  bool AllowRegistration(std::string_view address, std::int64_t now_ms);

 private:
  friend class ConnectionSlot;
  void GiveBack(const std::string& key);

  const std::int64_t max_connections_;
  const bool limit_registrations_;
  std::mutex mu_;  // everything below
  std::unordered_map<std::string, std::int64_t> open_;
  RateWindow registrations_;
};

}  // namespace vumo::relay
