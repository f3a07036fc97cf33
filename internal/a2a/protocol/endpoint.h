// The endpoint host policy: which hosts a node may name in its endpoints, and
// whether an IP address is local (loopback, link-local, multicast,
// unspecified or private). Stateless; safe from any thread.
#pragma once

#include <string_view>

namespace zarn::protocol {

// Whether a registration may name `host` (a URL's host name: no port, no
// brackets). Empty hosts are never allowed; "localhost", names under
// ".localhost" and local IP literals only when allowLocal is set; every
// other name or address is allowed. Names are not resolved.
bool EndpointAllowed(std::string_view host, bool allowLocal);

// Whether ipLiteral (dotted-decimal IPv4, or IPv6 with an optional %zone;
// IPv4-mapped IPv6 counts as its IPv4 address) is a local address. False for
// text that is not an IP literal.
bool AddressIsLocal(std::string_view ipLiteral);

}  // namespace zarn::protocol
