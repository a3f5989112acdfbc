/*
 * Turns beacons into datagrams and back, with kMaxBeaconBytes enforced in both directions.
 * Decoding checks only size and JSON, so a record with a bad id or port still comes out until the
 * caller asks Valid.
 */
#include "protocol/nearby.hpp"

namespace vumo::protocol {

bool ValidNearbyID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool NearbyBeacon::Valid() const {
  if (v != 1 || !ValidNearbyID(id)) return false;
  // A query is accepted before name and port are looked at, so port 70000 does no harm there.
  if (kind == "q") return true;
  return kind == "hi" && ValidDeviceName(name) && port >= 1 && port <= 65535;
}

namespace {

Error TooLarge(std::size_t size) {
  return Error("message_too_large",
               "beacon of " + std::to_string(size) + " bytes, limit " + std::to_string(kMaxBeaconBytes));
}

}  // namespace

Result<std::string> EncodeBeacon(const NearbyBeacon& b) {
  std::string text = json::EncodeCompact(b);
  if (text.size() > kMaxBeaconBytes) return TooLarge(text.size());
  return text;
}

Result<NearbyBeacon> DecodeBeacon(std::string_view datagram) {
  if (datagram.size() > kMaxBeaconBytes) return TooLarge(datagram.size());
  return json::Decode<NearbyBeacon>(datagram, kMaxBeaconBytes);
}

}  // namespace vumo::protocol
