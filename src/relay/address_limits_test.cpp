/*
 * Checks the address keys and both limits through the public calls alone, with times passed in as
 * plain numbers, so that an hour passes without waiting. The connection test follows one count up
 * and down as slots are taken, moved and destroyed. The others cover a limit of zero and the edge
 * of the registration hour.
 */
#include "relay/address_limits.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vumo::relay {
namespace {

TEST(AddressKey, IPv6CountsByItsSlash64) {
  struct Case {
    std::string address, key;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "127.0.0.1"},
           {"203.0.113.9", "203.0.113.9"},
           {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
           {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
           {"2001:0db8:0001:0002::1", "2001:db8:1:2::/64"},  // another spelling, the same block
           {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
           {"::1", "::/64"},
           {"", ""},
           {"not:an:address", "not:an:address"},
       }) {
    EXPECT_EQ(AddressKey(c.address), c.key) << c.address;
  }
}

Config WithLimits(std::int64_t connections, std::int64_t registrations) {
  Config c;
  c.max_connections_per_address = connections;
  c.registrations_per_address = registrations;
  return c;
}

TEST(AddressLimits, ConnectionsAreCappedPerAddressAndGivenBack) {
  AddressLimits limits(WithLimits(2, 0));
  auto a1 = limits.TakeConnection("198.51.100.7");
  auto a2 = limits.TakeConnection("198.51.100.7");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(limits.TakeConnection("198.51.100.7")) << "a third from the same address";
  EXPECT_EQ(limits.OpenConnections("198.51.100.7"), 2);
  // Others are served meanwhile; addresses of one /64 share their count.
  auto b = limits.TakeConnection("198.51.100.8");
  auto v6a = limits.TakeConnection("2001:db8::1");
  auto v6b = limits.TakeConnection("2001:db8::2");
  ASSERT_TRUE(b && v6a && v6b);
  EXPECT_FALSE(limits.TakeConnection("2001:db8::3"));
  // Differs in the fourth group, 0:1 against 0:0, so it is another /64 with its own count.
  EXPECT_TRUE(limits.TakeConnection("2001:db8:0:1::3"));
  // A slot moved along counts once and is given back once.
  ConnectionSlot moved = std::move(*a1);
  // The optional still holds a slot, but the move took its owner away, so destroying it gives
  // nothing back.
  a1.reset();
  EXPECT_EQ(limits.OpenConnections("198.51.100.7"), 2);
  // Assigning an empty slot releases the one held, which takes the count from 2 to 1.
  moved = ConnectionSlot();
  EXPECT_EQ(limits.OpenConnections("198.51.100.7"), 1);
  // This slot is a temporary that dies with the statement, so the count is 1 again before a2 goes.
  EXPECT_TRUE(limits.TakeConnection("198.51.100.7"));
  a2.reset();
  EXPECT_EQ(limits.OpenConnections("198.51.100.7"), 0);
}

TEST(AddressLimits, ZeroMeansNoLimit) {
  AddressLimits limits(WithLimits(0, 0));
  std::vector<ConnectionSlot> held;
  for (int i = 0; i < 1000; ++i) {
    auto s = limits.TakeConnection("127.0.0.1");
    ASSERT_TRUE(s) << i;
    held.push_back(std::move(*s));
  }
  EXPECT_EQ(limits.OpenConnections("127.0.0.1"), 1000);
  // Zero lifts the registration limit too: a thousand calls within one second all pass.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(limits.AllowRegistration("127.0.0.1", i));
}

TEST(AddressLimits, RegistrationsPerAddressAnHour) {
  AddressLimits limits(WithLimits(0, 2));
  constexpr std::int64_t kHour = 3'600'000;
  EXPECT_TRUE(limits.AllowRegistration("192.0.2.1", 0));
  EXPECT_TRUE(limits.AllowRegistration("192.0.2.1", 10));
  EXPECT_FALSE(limits.AllowRegistration("192.0.2.1", 20));
  EXPECT_TRUE(limits.AllowRegistration("192.0.2.2", 30));
  EXPECT_TRUE(limits.AllowRegistration("2001:db8::1", 40));
  EXPECT_TRUE(limits.AllowRegistration("2001:db8::2", 50));
  EXPECT_FALSE(limits.AllowRegistration("2001:db8::3", 60)) << "the same /64";
  // The registrations at 0 and 10 both still count here. At kHour only the one at 10 is left,
  // which makes room under the limit of 2; the refused calls in between were not counted.
  EXPECT_FALSE(limits.AllowRegistration("192.0.2.1", kHour - 1));
  EXPECT_TRUE(limits.AllowRegistration("192.0.2.1", kHour)) << "the first has left the hour";
}

}  // namespace
}  // namespace vumo::relay
