#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::server {

// Bounds on a form a browser posts: a page's few short fields (the longest
// password, 256 units, is at most 1 KiB as UTF-8 and 3 KiB encoded).
struct FormLimits {
  std::size_t maxBytes = 6 * 1024;
  std::size_t maxFields = 16;
  std::size_t maxNameBytes = 64;
  std::size_t maxValueBytes = 2048;  // after decoding
};

// The fields of an application/x-www-form-urlencoded body, or nullopt when
// the body is not one within `limits`. Strict: every field is "name=value"
// with a name that is not empty and comes once, fields are joined by single
// "&", only printable ASCII appears raw, "%" is always followed by two hex
// digits, "+" stands for a space, and names and values decode to valid
// UTF-8 without control characters (tab, line feed and carriage return
// allowed in values). An empty body has no fields.
std::optional<std::map<std::string, std::string>> readUrlEncodedForm(std::string_view body,
                                                                     const FormLimits& limits = {});

}  // namespace korvel::server
