/*
 * Decodes a URL-encoded form body strictly into a map: the body is cut at '&', each pair at its
 * first '=', and both halves go through one decoder. A single broken rule refuses the whole form,
 * so a caller gets either every field or nothing.
 */
#include "korvel/server/form_reader.h"

#include <algorithm>

#include "korvel/server/http_parsing.h"
#include "service_support.h"

namespace korvel::server {

namespace {

// One name or value decoded, or nullopt when it breaks a rule.
std::optional<std::string> decode(std::string_view raw, std::size_t maxBytes, bool isValue) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist: in "a%4" the '%' is at 1 and 1 + 2 reaches the size 3, so it is
      // refused.
      if (i + 2 >= raw.size()) {
        return std::nullopt;
      }
      const int high = hexDigitValue(raw[i + 1]);
      const int low = hexDigitValue(raw[i + 2]);
      if (high < 0 || low < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c > ' ' && c < 0x7F && c != '=' && c != '&') {
      out += c;
    } else {
      return std::nullopt;
    }
    // Counts decoded bytes, so "%41" costs one, not three.
    if (out.size() > maxBytes) {
      return std::nullopt;
    }
  }
  if (!detail::isUtf8(out)) {
    return std::nullopt;
  }
  for (const char c : out) {
    const auto byte = static_cast<unsigned char>(c);
    const bool allowedSpace = isValue && (c == '\t' || c == '\n' || c == '\r');
    if ((byte < 0x20 && !allowedSpace) || byte == 0x7F) {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<std::map<std::string, std::string>> readUrlEncodedForm(std::string_view body,
                                                                     const FormLimits& limits) {
  std::map<std::string, std::string> fields;
  if (body.size() > limits.maxBytes) {
    return std::nullopt;
  }
  if (body.empty()) {
    return fields;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string_view pair = body.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    // Checked before adding, so exactly maxFields fields pass. An empty pair has no '=', which
    // refuses "a=1&" as well as "a=1&&b=2".
    if (equals == std::string_view::npos || equals == 0 || fields.size() == limits.maxFields) {
      return std::nullopt;
    }
    auto name = decode(pair.substr(0, equals), limits.maxNameBytes, false);
    auto value = decode(pair.substr(equals + 1), limits.maxValueBytes, true);
    // emplace reports a repeated name, which refuses the form rather than letting one value win.
    if (!name || name->empty() || !value || !fields.emplace(*name, *value).second) {
      return std::nullopt;
    }
    if (end == body.size()) {
      return fields;
    }
    start = end + 1;
  }
}

}  // namespace korvel::server
