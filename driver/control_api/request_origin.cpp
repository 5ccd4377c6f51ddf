/*
 * Decides whether every Host and Origin header value of a request names this machine.
 * isLocalRequest needs at least one Host and checks each one as a loopback authority; each Origin
 * is cut after its "://" and the rest checked the same way. An authority is a bracketed IPv6
 * loopback address, or a host and an optional port split at the first colon.
 */
#include "driver/control_api/request_origin.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace korvel::driver {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The four-iterator std::equal also compares lengths, so a prefix such as "local" does not
    // match "localhost".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool isLoopbackAddress(std::string_view host, int family) {
    const std::string text(host);
    unsigned char address[16] = {};
    // The 16-byte buffer fits an IPv6 address; an IPv4 one fills its first 4 bytes. inet_pton
    // returns 1 only when the whole text is an address of that family.
    if (inet_pton(family, text.c_str(), address) != 1) {
        return false;
    }
    if (family == AF_INET) {
        return address[0] == 127;  // 127.0.0.0/8
    }
    static constexpr unsigned char kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(address, kIpv6Loopback, sizeof(address)) == 0;
}

// ":" and a decimal port, or nothing.
bool isPortSuffix(std::string_view text) {
    // A lone ":" fails because the size must exceed 1.
    return text.empty() || (text.size() > 1 && text[0] == ':' &&
                            std::all_of(text.begin() + 1, text.end(), [](char c) {
                                return std::isdigit(static_cast<unsigned char>(c)) != 0;
                            }));
}

// A host with an optional port, as in a Host header: "localhost", a loopback IPv4 address or
// the bracketed IPv6 loopback address.
bool isLoopbackAuthority(std::string_view authority) {
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        // For "[::1]:80", close is 4, so "::1" is checked as the address and ":80" as the port.
        return close != std::string_view::npos && isPortSuffix(authority.substr(close + 1)) &&
               isLoopbackAddress(authority.substr(1, close - 1), AF_INET6);
    }
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    const std::string_view port =
        colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    return isPortSuffix(port) &&
           (equalsIgnoringCase(host, "localhost") || isLoopbackAddress(host, AF_INET));
}

// scheme "://" authority; "null" and anything else is foreign.
bool isLoopbackOrigin(std::string_view origin) {
    const std::size_t scheme = origin.find("://");
    return scheme != std::string_view::npos && isLoopbackAuthority(origin.substr(scheme + 3));
}

bool allAccepted(std::span<const std::string> values, bool (*accepted)(std::string_view)) {
    return std::all_of(values.begin(), values.end(), accepted);
}

}  // namespace

bool isLocalRequest(std::span<const std::string> hostValues,
                    std::span<const std::string> originValues) {
    // No Origin at all passes, since all_of on an empty span is true, but no Host fails.
    return !hostValues.empty() && allAccepted(hostValues, isLoopbackAuthority) &&
           allAccepted(originValues, isLoopbackOrigin);
}

}  // namespace korvel::driver
