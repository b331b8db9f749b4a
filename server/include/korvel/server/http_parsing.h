#pragma once

// Readers of the parts of an HTTP request that the HTTP parser leaves as
// text: the target's path and query, multipart forms and the client
// address a reverse proxy reports. Each takes outside bytes and bounds
// what it makes of them.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/server/sync_service.h"

namespace korvel::server {

// `text` with the ASCII letters A-Z lower-cased and nothing else changed
// (header names, media types, e-mail addresses as the databases match them).
std::string lowerAscii(std::string_view text);

// The value of a hexadecimal digit, or -1.
int hexDigitValue(char c);

// %XX sequences decoded (and '+' as a space when `plusIsSpace`); a '%' not
// followed by two hexadecimal digits stays as it is.
std::string percentDecode(std::string_view text, bool plusIsSpace);

// "a=1&b=2" decoded into names and values; a name given twice keeps its
// first value, a pair without '=' has an empty value.
std::map<std::string, std::string> parseQuery(std::string_view query);

// The parts of a multipart/form-data body, or nullopt when `contentType`
// names no boundary or the body is not a well-formed form of at most
// `maxParts` parts.
std::optional<std::vector<FormPart>> parseMultipartForm(std::string_view contentType,
                                                        std::string_view body,
                                                        std::size_t maxParts = 32);

// Whether `contentType` is a multipart form (its media type, any case).
bool isMultipartForm(std::string_view contentType);

// Whether `text` is a literal IPv4 or IPv6 address.
bool isAddressLiteral(const std::string& text);

// The address a request comes from: `peer`, unless `peer` is one of
// `trustedProxies`, in which case the last address of `forwardedFor` that
// is not a trusted proxy (or `peer` when the header names none that is a
// literal address).
std::string clientAddress(const std::string& peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies);

}  // namespace korvel::server
