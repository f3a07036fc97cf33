/*
 * Checks EndpointAllowed and AddressIsLocal against tables of host strings. Hosts in the local
 * table are refused unless the flag is true. Hosts in the open table pass under either flag, and
 * blank hosts never pass. AddressIsLocal is expected to judge IP literals only, so names,
 * malformed literals and empty text all count as not local.
 */
#include "internal/a2a/protocol/endpoint.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/common/strings.h"

namespace zarn::protocol {
namespace {

TEST(EndpointAllowed, LocalHostsDependOnFlag) {
  // Loopback, link-local, multicast, unspecified, private and IPv4-mapped forms, in mixed letter
  // case, with ASCII or Unicode blanks around them or with a zone suffix; each is refused with the
  // flag off and accepted with it on.
  const std::string local[] = {
      "localhost",
      "LOCALHOST",
      " localhost\t",
      "api.localhost",
      "a.b.LocalHost",
      "127.0.0.1",
      "127.255.255.254",
      "::1",
      "0:0:0:0:0:0:0:1",
      "169.254.169.254",
      "fe80::1",
      "febf::1",
      "fe80::1%eth0",
      "224.0.0.251",
      "239.255.255.250",
      "ff02::1",
      "ff05::2",
      "0.0.0.0",
      "::",
      "10.1.2.3",
      "172.16.0.1",
      "172.31.255.255",
      "192.168.1.1",
      "fc00::1",
      "fd12:3456::1",
      "::ffff:192.168.1.1",
      "::ffff:127.0.0.1",
      "::FFFF:7F00:1",
      "::ffff:0.0.0.0",
      "\u3000127.0.0.1\u00a0",
  };
  for (const auto& h : local) {
    EXPECT_FALSE(EndpointAllowed(h, false)) << common::Quote(h);
    EXPECT_TRUE(EndpointAllowed(h, true)) << common::Quote(h);
    // Names that contain localhost in any letter case are local only through the name rule, so
    // AddressIsLocal is asserted just for the literals, including the one wrapped in Unicode
    // blanks.
    if (common::AsciiLower(h).find("localhost") == std::string::npos) {
      EXPECT_TRUE(AddressIsLocal(h)) << common::Quote(h);
    }
  }
}

TEST(EndpointAllowed, PublicHostsAndNames) {
  const std::string open[] = {
      "8.8.8.8",
      "example.com",
      "agent.example.com",
      "localhost.example.com",
      "mylocalhost",
      "localhost.",
      "172.15.255.255",
      "172.32.0.1",
      "169.255.0.1",
      "11.0.0.1",
      "192.169.0.1",
      "225.0.0.1x",
      "2001:db8::1",
      "2606:4700::1111",
      "fec0::1",
      "::ffff:8.8.8.8",
      "223.255.255.255",
      "240.0.0.1",
      // Not IP literals under the strict grammar, so ordinary names:
      "127.1",
      "0177.0.0.1",
      "127.0.0.01",
      "0x7f.0.0.1",
      "127.0.0.1.",
      "127.0.0.256",
      "2130706433",
      "127.0.0.1%eth0",
      "::1%",
      "[::1]",
      "::ffff:127.0.0.01",
      std::string("127.0.0.1\0", 10),
      "\xff\xfe",
      std::string(1 << 20, 'a'),
  };
  for (const auto& h : open) {
    EXPECT_TRUE(EndpointAllowed(h, false)) << common::Quote(h);
    EXPECT_TRUE(EndpointAllowed(h, true)) << common::Quote(h);
  }
}

TEST(EndpointAllowed, EmptyNeverAllowed) {
  // A host that is empty or only white space, the Unicode line separator included, is refused even
  // when local hosts are allowed.
  for (const std::string h : {"", " ", "\t\r\n", "\u2028"}) {
    EXPECT_FALSE(EndpointAllowed(h, false)) << common::Quote(h);
    EXPECT_FALSE(EndpointAllowed(h, true)) << common::Quote(h);
  }
}

TEST(AddressIsLocal, ClassifiesLiteralsOnly) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"10.255.255.255", true},
      {"172.20.1.1", true},
      {"192.168.0.1", true},
      {"169.254.1.1", true},
      {"224.0.0.1", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"::", true},
      {"fe80::abcd%2", true},
      {"ff02::fb", true},
      {"fd00::1", true},
      {"::ffff:10.0.0.1", true},
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      {"2001:4860:4860::8888", false},
      {"::ffff:1.1.1.1", false},
      {"::127.0.0.1", false},  // IPv4-compatible is not unwrapped
      {"localhost", false},
      {"", false},
      {"not an ip", false},
  };
  // The localhost, empty and free-text entries all give false: only literal addresses are
  // classified.
  for (const auto& c : cases) EXPECT_EQ(AddressIsLocal(c.ip), c.local) << c.ip;
}

}  // namespace
}  // namespace zarn::protocol
