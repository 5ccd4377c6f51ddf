// Whether a request to the control server comes from this machine. Any web page in a local
// browser can reach 127.0.0.1: a cross-site request carries its page's Origin, and a DNS-rebound
// one a foreign Host. Local programs send neither.
#pragma once

#include <span>
#include <string>

namespace korvel::driver {

// Every value of the request's Host and of its Origin headers, in any number. Local: at least one
// Host, each "localhost", a 127.0.0.0/8 address or "[::1]", with or without a port; each Origin a
// scheme, "://" and such a host. "null" and any other Origin are foreign.
bool isLocalRequest(std::span<const std::string> hostValues,
                    std::span<const std::string> originValues);

}  // namespace korvel::driver
