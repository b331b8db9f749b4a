/*
 * Parses the parts of an HTTP request that need more than a header lookup: escapes, query strings,
 * multipart bodies and the client's address behind proxies. The functions keep no state and work
 * on views of the caller's text, copying what they return. Query parsing is lenient and keeps what
 * it can, while multipart parsing returns nullopt for the whole form at the first malformed part.
 */
#include "korvel/server/http_parsing.h"

#include <arpa/inet.h>

#include <algorithm>

namespace korvel::server {

namespace {

// The result points into the caller's text and lives no longer than it. Only spaces and tabs go;
// CR and LF stay.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of parameter `name` in a header value such as
// `form-data; name="audio_file"; filename="a.wav"`, unquoted; nullopt when
// absent or malformed. Quoted values may hold ';' and escaped quotes.
std::optional<std::string> parameter(std::string_view header, std::string_view name) {
  // On each turn `i` stands on the ';' before a parameter, so whatever precedes the first one is
  // skipped.
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) {
      ++i;
    }
    const std::size_t equals = header.find('=', i);
    if (equals == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string key = lowerAscii(trimmed(header.substr(i, equals - i)));
    std::string value;
    std::size_t next = equals + 1;
    if (next < header.size() && header[next] == '"') {
      ++next;
      bool closed = false;
      while (next < header.size()) {
        const char c = header[next++];
        // The backslash is dropped and the next character kept as it is, so an escaped quote does
        // not end the value.
        if (c == '\\' && next < header.size()) {
          value += header[next++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) {
        return std::nullopt;
      }
      // Searching from behind the closing quote is what lets the value hold ';'. Text between the
      // quote and the next ';' is ignored.
      next = header.find(';', next);
    } else {
      const std::size_t end = header.find(';', next);
      value = std::string(trimmed(header.substr(
          next, end == std::string_view::npos ? std::string_view::npos : end - next)));
      next = end;
    }
    // The key was lowercased, so `name` must be given in lower case. The first match wins.
    if (key == name) {
      return value;
    }
    i = next;
  }
  return std::nullopt;
}

}  // namespace

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Returns -1 for anything but a hex digit; callers must test for it before combining two digits.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An incomplete or invalid escape is copied as plain text: "100%" stays "100%", while "%41"
    // gives 4 * 16 + 1 = 65, 'A'.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hexDigitValue(text[i + 1]);
      const int low = hexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && c == '+' ? ' ' : c;
  }
  return out;
}

std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // Split before decoding, so an escaped "%26" or "%3D" ends up in the text instead of
    // separating anything.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const std::size_t equals = pair.find('=');
    // emplace keeps the first of repeated names: "a=1&a=2" gives a = 1. A name without '=' gets an
    // empty value.
    out.emplace(percentDecode(pair.substr(0, equals), true),
                equals == std::string_view::npos ? std::string()
                                                 : percentDecode(pair.substr(equals + 1), true));
  }
  return out;
}

bool isMultipartForm(std::string_view contentType) {
  const std::size_t semicolon = contentType.find(';');
  return lowerAscii(trimmed(contentType.substr(0, semicolon))) == "multipart/form-data";
}

std::optional<std::vector<FormPart>> parseMultipartForm(std::string_view contentType,
                                                        std::string_view body,
                                                        std::size_t maxParts) {
  if (!isMultipartForm(contentType)) {
    return std::nullopt;
  }
  const auto boundary = parameter(contentType, "boundary");
  // A boundary is 1 to 70 characters.
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    return std::nullopt;
  }
  const std::string delimiter = "--" + *boundary;
  // The preamble before the first delimiter is ignored.
  std::size_t at = body.find(delimiter);
  // The first delimiter must open the body or follow a line break; the boundary text in the middle
  // of a line refuses the form.
  if (at == std::string_view::npos || (at != 0 && (at < 2 || body.substr(at - 2, 2) != "\r\n"))) {
    return std::nullopt;
  }
  at += delimiter.size();
  // The line break before a delimiter belongs to the delimiter, so it is not part of the content.
  const std::string separator = "\r\n" + delimiter;
  std::vector<FormPart> parts;
  for (;;) {
    // After a delimiter: "--" ends the form, CRLF starts a part (transport
    // padding of spaces and tabs is allowed before either).
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) {
      ++at;
    }
    // Tested before the part count, so a form of exactly maxParts parts can still end.
    if (body.substr(at, 2) == "--") {
      return parts;
    }
    if (body.substr(at, 2) != "\r\n" || parts.size() == maxParts) {
      return std::nullopt;
    }
    at += 2;
    const std::size_t headEnd = body.find("\r\n\r\n", at);
    const std::size_t partEnd = body.find(separator, at);
    if (partEnd == std::string_view::npos) {
      return std::nullopt;
    }
    FormPart part;
    bool named = false;
    // A part without headers starts with its blank line.
    std::string_view head;
    std::size_t contentStart = 0;
    if (body.substr(at, 2) == "\r\n") {
      contentStart = at + 2;
    } else if (headEnd != std::string_view::npos && headEnd < partEnd) {
      head = body.substr(at, headEnd - at);
      contentStart = headEnd + 4;
    } else {
      return std::nullopt;
    }
    while (!head.empty()) {
      const std::size_t lineEnd = head.find("\r\n");
      const std::string_view line = head.substr(0, lineEnd);
      head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        return std::nullopt;
      }
      if (lowerAscii(trimmed(line.substr(0, colon))) != "content-disposition") {
        // Other part headers, such as the content type, are skipped, but each still needs its
        // colon.
        continue;
      }
      const std::string_view value = trimmed(line.substr(colon + 1));
      if (lowerAscii(trimmed(value.substr(0, value.find(';')))) != "form-data") {
        return std::nullopt;
      }
      const auto name = parameter(value, "name");
      if (!name) {
        return std::nullopt;
      }
      part.name = *name;
      // A missing file name and an empty one look the same to the caller.
      part.fileName = parameter(value, "filename").value_or("");
      named = true;
    }
    // A part without headers ends here too, since nothing named it.
    if (!named) {
      return std::nullopt;
    }
    part.content = std::string(body.substr(contentStart, partEnd - contentStart));
    parts.push_back(std::move(part));
    // Lands just behind the delimiter, where the loop expects to start.
    at = partEnd + separator.size();
  }
}

bool isAddressLiteral(const std::string& text) {
  // Sized for the IPv6 form, the larger of the two results; only the success of the conversion
  // matters.
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

std::string clientAddress(const std::string& peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
  const auto trusted = [&](const std::string& address) {
    return std::find(trustedProxies.begin(), trustedProxies.end(), address) != trustedProxies.end();
  };
  // Anyone can send the header, so it counts only when the connection itself comes from a listed
  // proxy.
  if (!trusted(peer)) {
    return peer;
  }
  // Proxies append: the rightmost entries are the ones proxies we trust
  // wrote; everything left of the first other address is the client's say.
  while (!forwardedFor.empty()) {
    const std::size_t comma = forwardedFor.rfind(',');
    const std::string entry(
        trimmed(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1)));
    forwardedFor =
        comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
    // Nothing left of a malformed entry can be relied on. With the proxy P listed, "A, B, P" gives
    // B, but "A, junk, P" gives the peer.
    if (!isAddressLiteral(entry)) {
      return peer;
    }
    if (!trusted(entry)) {
      return entry;
    }
  }
  // The header was empty or named listed proxies alone.
  return peer;
}

}  // namespace korvel::server
