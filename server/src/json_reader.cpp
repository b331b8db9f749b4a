/*
 * Measures how deeply JSON text is nested before parsing it, so that text beyond kMaxJsonDepth
 * never reaches the parser. readJson signals failure through a discarded value, while
 * storedJsonText throws and otherwise returns the text unparsed.
 */
#include "korvel/server/json_reader.h"

#include <stdexcept>

namespace korvel::server {

std::size_t jsonDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character: in "a\"[" the inner quote does not end the string, so
        // the bracket stays uncounted.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest > limit) {
          return deepest;
        }
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Json readJson(std::string_view text) {
  if (jsonDepth(text) > kMaxJsonDepth) {
    return Json(Json::value_t::discarded);
  }
  return Json::parse(text, nullptr, false);
}

std::string storedJsonText(std::string_view text) {
  if (text.empty() || jsonDepth(text) > kMaxJsonDepth) {
    throw std::runtime_error("unreadable JSON in the database");
  }
  return std::string(text);
}

}  // namespace korvel::server
