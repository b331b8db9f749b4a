// Differential fuzzing of the two ways a stored payload becomes a record: the
// fast reader that reloads whole lists and the exact reader that every other
// path uses. On every input they must give the same record, or refuse it with
// the same kind of error; any other exception is a fault of its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <typeinfo>

#include "models.h"

using namespace korvel::app;

namespace {

enum class Outcome { Record, TypeError, JsonError, OtherDataError };

const char* name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Record:
      return "a record";
    case Outcome::TypeError:
      return "TypeError";
    case Outcome::JsonError:
      return "JsonError";
    case Outcome::OtherDataError:
      return "DataError";
  }
  return "?";
}

template <class Item, class Read>
Outcome attempt(Read read, std::optional<Item>& item) {
  try {
    item.emplace(read());
    return Outcome::Record;
  } catch (const TypeError&) {
    return Outcome::TypeError;
  } catch (const JsonError&) {
    return Outcome::JsonError;
  } catch (const DataError&) {
    return Outcome::OtherDataError;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "a reader raised %s: %s\n", typeid(error).name(), error.what());
    std::abort();
  }
}

template <class Item, class Fast, class Exact>
void compare(const char* kind, Fast fast, Exact exact) {
  std::optional<Item> quick;
  std::optional<Item> sure;
  const Outcome a = attempt<Item>(fast, quick);
  const Outcome b = attempt<Item>(exact, sure);
  if (a != b) {
    std::fprintf(stderr, "%s: the fast reader gave %s, the exact reader %s\n", kind, name(a),
                 name(b));
    std::abort();
  }
  if (a == Outcome::Record && !(*quick == *sure)) {
    std::fprintf(stderr, "%s: the readers built different records:\n%s\n%s\n", kind,
                 quick->toJson().dump().c_str(), sure->toJson().dump().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One reader reused across inputs, as the database thread reuses its own.
  static PayloadReader reader;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compare<TaskItem>(
      "task", [&] { return reader.task(text); },
      [&] { return TaskItem::fromJson(asJson(parseJson(text))); });
  compare<ReminderItem>(
      "reminder", [&] { return reader.reminder(text); },
      [&] { return ReminderItem::fromJson(asJson(parseJson(text))); });
  return 0;
}
