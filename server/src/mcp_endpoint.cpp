// The endpoint outside assistants use: the Model Context Protocol, JSON-RPC
// 2.0 over streamable HTTP, answered with plain JSON (no event stream, no
// session). Each request carries its connection's own token. The tools read
// the account's open tasks and coming reminders, and add tasks and
// reminders or complete tasks as commands, applied exactly as a device's
// are: with revisions, in every device's change feed, conflicts included.

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/server/json_reader.h"
#include "korvel/server/sync_service.h"
#include "service_support.h"

namespace korvel::server {

using namespace detail;

namespace {

// Revisions of the protocol spoken, newest first. 2025-03-26 is also what
// a request without an MCP-Protocol-Version header is taken to use; it is
// the one that allows batches.
constexpr std::array<std::string_view, 2> kProtocolVersions{"2025-06-18", "2025-03-26"};
constexpr std::string_view kBatchVersion = "2025-03-26";
// The refusal text in mcp() spells this number out, so the two must change together.
constexpr std::size_t kMaxBatch = 32;
// Goes into the listing tools' schema as the maximum. argumentProblem refuses a larger limit, so
// it is not silently lowered.
constexpr std::int64_t kMaxListed = 200;
// Notes are cut in listings: a page of long notes would be megabytes.
constexpr std::size_t kMaxListedNoteBytes = 2000;

// These values are fixed by JSON-RPC 2.0. For a single message, mcp() also looks for
// kInvalidRequest to choose the HTTP status.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The same answer serves a missing header, another scheme and a token that storage does not
// accept, so the caller is not told which it was.
constexpr const char* kBadConnectionToken = "رمز المساعد غير صالح أو انتهى أو فُصل الاتصال.";
constexpr const char* kPostOnly = "يقبل هذا المسار طلبات POST فقط.";
constexpr const char* kForeignOrigin = "هذا الطلب من موقع آخر غير مسموح.";

// A JSON-RPC error to answer instead of a result.
struct RpcError {
  // Thrown by mcpToolCall and by the method dispatch in mcpMessage, which catches it and answers
  // with the request's id. The type does not derive from std::exception, so a handler for that
  // would not catch it.
  int code;
  std::string message;
};

// `id` is null when the message had no usable id or could not be read at all.
Json rpcError(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::int64_t epochMs(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::string headerOf(const Request& request, const std::string& name) {
  const auto found = request.headers.find(name);
  // A missing header and an empty one both come back as "", and the callers treat the two alike.
  return found == request.headers.end() ? std::string() : found->second;
}

std::string mediaType(const std::string& header) {
  // "Application/JSON ; charset=utf-8" is cut at the semicolon, loses its trailing space and
  // becomes "application/json". Without a semicolon the whole header is kept, and a header of
  // nothing but spaces becomes empty, since npos + 1 is 0.
  std::string essence = header.substr(0, header.find(';'));
  essence.erase(essence.find_last_not_of(' ') + 1);
  std::transform(essence.begin(), essence.end(), essence.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return essence;
}

Json stringProperty(const char* description, int maxLength, int minLength = 0) {
  Json property{{"type", "string"}, {"description", description}, {"maxLength", maxLength}};
  // minLength is written only when it matters; argumentProblem reads a missing one as 0.
  if (minLength > 0) {
    property["minLength"] = minLength;
  }
  return property;
}

Json limitProperty() {
  return Json{{"type", "integer"},
              {"description", "How many to list at most (default 50)."},
              {"minimum", 1},
              {"maximum", kMaxListed}};
}

// The schema is both shown to clients and enforced by argumentProblem, which understands only
// string and integer types, lengths, minimum and maximum. A new keyword used here also needs a
// check there.
Json objectSchema(Json properties, Json required) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// Built on the first call and shared afterwards; C++ makes that initialization safe between
// threads. tools/list sends this table and mcpToolCall checks against it, so what is advertised is
// also what is enforced. A new tool needs its own branch in mcpToolCall: names not matched there
// end up as create_reminder.
const Json& tools() {
  static const Json list = [] {
    // Shared by both add tools. mcpToolCall puts in the account's zone when the argument is
    // missing.
    const char* timeZone =
        "IANA time zone of the item, such as \"Asia/Riyadh\"; the account's "
        "own zone when left out.";
    Json listTasks{
        {"name", "list_open_tasks"},
        {"title", "List open tasks"},
        {"description",
         "Lists the user's open (not completed) tasks, soonest due first, with each task's id "
         "and revision. Titles and notes are often in Arabic."},
        {"inputSchema", objectSchema({{"limit", limitProperty()}}, Json::array())},
        {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}};
    Json listReminders{
        {"name", "list_reminders"},
        {"title", "List coming reminders"},
        {"description",
         "Lists the user's enabled reminders that have not fired yet, soonest first, with "
         "each reminder's id, time (UTC) and the task it belongs to, if any."},
        {"inputSchema", objectSchema({{"limit", limitProperty()}}, Json::array())},
        {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}};
    Json addTask{
        {"name", "add_task"},
        {"title", "Add a task"},
        {"description",
         "Adds an open task to the user's list; it reaches every device of the user with "
         "the next sync. Give a due time (due_at) or a due day (due_date), or neither. Write "
         "the title in the user's language (often Arabic)."},
        {"inputSchema",
         objectSchema(
             {{"title", stringProperty("What to do, in a few words.", 256, 1)},
              {"notes", stringProperty("Longer details.", 10000)},
              {"due_at",
               {{"type", "string"},
                {"format", "date-time"},
                {"description",
                 "When the task is due: ISO 8601 date and time with a zone, such as "
                 "\"2027-01-02T09:00:00+03:00\"."}}},
              {"due_date",
               {{"type", "string"},
                {"format", "date"},
                {"description", "The day the task is due, \"YYYY-MM-DD\", with no time."}}},
              {"time_zone", stringProperty(timeZone, 64)}},
             {"title"})},
        {"annotations", {{"readOnlyHint", false}, {"destructiveHint", false}}}};
    Json addReminder{
        {"name", "add_reminder"},
        {"title", "Add a reminder"},
        {"description",
         "Adds a reminder that rings on the user's devices at the given time, optionally "
         "linked to one of their tasks."},
        {"inputSchema",
         objectSchema({{"title", stringProperty("What the reminder says.", 256, 1)},
                       {"fire_at",
                        {{"type", "string"},
                         {"format", "date-time"},
                         {"description",
                          "When it rings: ISO 8601 date and time with a zone, such as "
                          "\"2027-01-02T09:00:00+03:00\"."}}},
                       {"task_id", stringProperty("Id of the task it reminds of.", 128, 1)},
                       {"time_zone", stringProperty(timeZone, 64)}},
                      {"title", "fire_at"})},
        {"annotations", {{"readOnlyHint", false}, {"destructiveHint", false}}}};
    // The revision is required so that completing a task rests on the copy the caller saw. It
    // travels as base_revision in the command.
    Json completeTask{
        {"name", "complete_task"},
        {"title", "Complete a task"},
        {"description",
         "Marks an open task completed. Give the revision that list_open_tasks showed: when "
         "the task changed since (on another device), nothing is changed and the answer says "
         "so with the task's current copy."},
        {"inputSchema", objectSchema({{"task_id", stringProperty("The task's id.", 128, 1)},
                                      {"revision",
                                       {{"type", "integer"},
                                        {"description", "The task's revision as last listed."},
                                        {"minimum", 1}}}},
                                     {"task_id", "revision"})},
        {"annotations", {{"readOnlyHint", false}, {"destructiveHint", false}}}};
    return Json::array({listTasks, listReminders, addTask, addReminder, completeTask});
  }();
  return list;
}

// The start of `text`, cut at a character boundary.
std::string cut(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) {
    return text;
  }
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it stands
  // before a first byte. For "aé" (61 C3 A9) and 2 bytes, `end` goes from 2 to 1 and the result is
  // "a…". The ellipsis adds three bytes, so the result may be longer than `bytes`.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end) + "…";
}

// What is wrong with `arguments` for `schema` (the part of JSON Schema the
// tools use), or "" when nothing is. Formats are left to the commands.
std::string argumentProblem(const Json& schema, const Json& arguments) {
  // Expects a schema from tools() and arguments already known to be an object. The first problem
  // found is returned: present arguments are checked first, missing ones last.
  const Json& properties = schema["properties"];
  for (const auto& [key, value] : arguments.items()) {
    const auto property = properties.find(key);
    if (property == properties.end()) {
      // The name is the client's own text and may be very long, so only its start is repeated.
      return "unknown argument \"" + cut(key, 64) + "\"";
    }
    const std::string& type = (*property)["type"].get_ref<const std::string&>();
    if (type == "string") {
      if (!value.is_string()) {
        return "\"" + key + "\" must be a string";
      }
      const std::size_t units = utf16Units(value.get_ref<const std::string&>());
      // Without limits in the schema, a string may have from 0 to 1048576 units.
      if (units < property->value("minLength", std::size_t{0}) ||
          units > property->value("maxLength", std::size_t{1} << 20)) {
        return "\"" + key + "\" is too short or too long";
      }
    } else if (type == "integer") {
      // The parser keeps non-negative integers as unsigned. Without the second test
      // 9223372036854775808 would turn negative in the conversion below. A number written as 5.0
      // is a float and is refused.
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() &&
           value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        return "\"" + key + "\" must be a whole number";
      }
      const std::int64_t number = value.get<std::int64_t>();
      if ((property->contains("minimum") && number < (*property)["minimum"].get<std::int64_t>()) ||
          (property->contains("maximum") && number > (*property)["maximum"].get<std::int64_t>())) {
        return "\"" + key + "\" is out of range";
      }
    }
  }
  // Presence is enough here, because the loop above has already refused a null or a wrong type
  // under a known name.
  for (const Json& required : schema["required"]) {
    if (!arguments.contains(required.get<std::string>())) {
      return "missing argument \"" + required.get<std::string>() + "\"";
    }
  }
  return {};
}

// The content travels as JSON text inside a JSON string, so the client decodes it a second time.
// `isError` marks a call that was understood but refused, in contrast to an RpcError, which
// replaces the whole result.
Json toolResult(const Json& content, bool isError = false) {
  return Json{{"content", Json::array({{{"type", "text"}, {"text", content.dump()}}})},
              {"isError", isError}};
}

// A field of a stored record as text, "" when it is not text.
std::string textOf(const Json& record, const char* key) {
  // A missing field, a null and a number all give "", which lets the listings test just for
  // emptiness.
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<IntegrationToken> SyncService::useConnectionToken(const std::string& hash) {
  const auto now = options_.wallClock();
  std::optional<IntegrationToken> held;
  storage_.transaction([&] {
    // Storage gets the present time and the earliest acceptable time, in milliseconds: with an
    // idle limit of 180 days, the second lies 180 days before the first. An empty result means
    // that the token is not accepted.
    held = storage_.useIntegrationToken(hash, epochMs(now), epochMs(now - options_.tokenIdleLimit));
  });
  return held;
}

// The checks run from cheap to costly: method, origin, token, protocol version, content type,
// size, and then parsing. A caller without a valid token is thus answered 401 before the body is
// looked at.
Reply SyncService::mcp(const Request& request) {
  if (request.method != "POST") {
    // No event stream is offered: every answer comes with its request.
    return Reply{405, Json{{"message", kPostOnly}}, {{"Allow", "POST"}}};
  }
  // A browser page of another site (a rebound name among them) gets
  // nowhere, whatever it holds.
  if (const std::string origin = headerOf(request, "origin"); !origin.empty()) {
    const std::string host = headerOf(request, "host");
    if (host.empty() ||
        (origin != "https://" + host && (options_.servedOverTls || origin != "http://" + host))) {
      return Reply{403, Json{{"message", kForeignOrigin}}};
    }
  }
  const std::string_view scheme = "Bearer ";
  if (!request.authorization.starts_with(scheme)) {
    return Reply{401, Json{{"message", kBadConnectionToken}}};
  }
  // From here the token itself is no longer needed: the issuer carries its hash and the user it
  // belongs to. An empty userId stands for a token that was not accepted.
  const Issuer issuer = [&] {
    const std::string hash = tokenHash(request.authorization.substr(scheme.size()));
    const auto held = useConnectionToken(hash);
    return Issuer{{}, hash, held ? held->userId : std::string()};
  }();
  if (issuer.userId.empty()) {
    return Reply{401, Json{{"message", kBadConnectionToken}}};
  }

  std::string version(kBatchVersion);
  if (const std::string given = headerOf(request, "mcp-protocol-version"); !given.empty()) {
    if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), given) ==
        kProtocolVersions.end()) {
      // Not echoed: a header need not be UTF-8, and JSON must be.
      return Reply{400, rpcError(nullptr, kInvalidRequest, "unsupported MCP-Protocol-Version")};
    }
    version = given;
  }
  if (mediaType(headerOf(request, "content-type")) != "application/json") {
    return Reply{415, rpcError(nullptr, kInvalidRequest, "the body must be application/json")};
  }
  // Must precede readJson, so that an oversized body costs no parsing.
  if (request.body.size() > options_.maxJsonBytes) {
    return Reply{413, rpcError(nullptr, kInvalidRequest, "the message is too large")};
  }
  const Json message = readJson(request.body);
  if (message.is_discarded()) {
    return Reply{400, rpcError(nullptr, kParseError, "not JSON, or nested too deeply")};
  }

  if (!message.is_array()) {
    // No answer means a notification or a response, acknowledged with 202 and no JSON-RPC message.
    const std::optional<Json> answer = mcpMessage(issuer, message, false);
    if (!answer) {
      return Reply{202, nullptr};
    }
    // Only an invalid request turns into HTTP 400. An unknown method or bad parameters are
    // answered with 200 and the error in the body.
    const bool malformed =
        answer->contains("error") && (*answer)["error"]["code"].get<int>() == kInvalidRequest;
    return Reply{malformed ? 400 : 200, *answer};
  }
  // Without the version header `version` is still kBatchVersion, so such a client may send
  // batches.
  if (version != kBatchVersion) {
    return Reply{400, rpcError(nullptr, kInvalidRequest,
                               "batches are not part of protocol version " + version)};
  }
  if (message.empty() || message.size() > kMaxBatch) {
    return Reply{400, rpcError(nullptr, kInvalidRequest, "a batch holds 1 to 32 messages")};
  }
  Json answers = Json::array();
  // Messages are handled one after another in the order sent, and those without an answer leave no
  // gap: two requests and one notification give two answers. An error in one message becomes its
  // own entry and the status stays 200.
  for (const Json& each : message) {
    if (auto answer = mcpMessage(issuer, each, true)) {
      answers.push_back(std::move(*answer));
    }
  }
  // A batch of nothing but notifications and responses gets 202 rather than an empty array.
  if (answers.empty()) {
    return Reply{202, nullptr};
  }
  return Reply{200, std::move(answers)};
}

std::optional<Json> SyncService::mcpMessage(const Issuer& issuer, const Json& message,
                                            bool inBatch) {
  if (!message.is_object()) {
    return rpcError(nullptr, kInvalidRequest, "a message is a JSON object");
  }
  // An id that is not a text or a whole number cannot be answered by it.
  const auto idField = message.find("id");
  // An id that is present but null, fractional or an object is refused, and the refusal carries a
  // null id. A message with no id at all is different: it may be a notification.
  const bool hasId = idField != message.end();
  const bool goodId = hasId && (idField->is_string() || idField->is_number_integer());
  const Json id = goodId ? *idField : Json(nullptr);
  if (message.value("jsonrpc", "") != "2.0" || (hasId && !goodId)) {
    return rpcError(id, kInvalidRequest, "not a JSON-RPC 2.0 message");
  }
  const auto methodField = message.find("method");
  if (methodField == message.end()) {
    // A response to a request of ours: none is ever sent, so none is awaited.
    if (hasId && (message.contains("result") || message.contains("error"))) {
      return std::nullopt;
    }
    return rpcError(id, kInvalidRequest, "neither a request nor a response");
  }
  if (!methodField->is_string()) {
    return rpcError(id, kInvalidRequest, "\"method\" must be a string");
  }
  const std::string& method = methodField->get_ref<const std::string&>();
  const auto paramsField = message.find("params");
  // JSON-RPC allows params to be an array, so one passes here as well formed. A request with an
  // array is then refused below as invalid parameters, and a notification with one is dropped. Any
  // other non-object is an invalid request.
  if (paramsField != message.end() && !paramsField->is_object() && !paramsField->is_array()) {
    return rpcError(id, kInvalidRequest, "\"params\" must be an object");
  }
  // Decided before the method is looked at, so a tools/call without an id runs nothing.
  if (!hasId) {
    return std::nullopt;  // a notification: initialized, cancelled, progress
  }
  if (paramsField != message.end() && !paramsField->is_object()) {
    return rpcError(id, kInvalidParams, "\"params\" must be an object");
  }
  // Missing params become an empty object, so the lookups below need no case of their own.
  const Json params = paramsField != message.end() ? *paramsField : Json::object();

  try {
    Json result;
    if (method == "initialize") {
      if (inBatch) {
        throw RpcError{kInvalidRequest, "initialize cannot be part of a batch"};
      }
      const auto asked = params.find("protocolVersion");
      if (asked == params.end() || !asked->is_string()) {
        throw RpcError{kInvalidParams, "\"protocolVersion\" must be a string"};
      }
      // The client's revision when it is one spoken here, else the newest.
      const bool known = std::find(kProtocolVersions.begin(), kProtocolVersions.end(),
                                   asked->get<std::string>()) != kProtocolVersions.end();
      result = Json{
          {"protocolVersion",
           known ? asked->get<std::string>() : std::string(kProtocolVersions.front())},
          {"capabilities", {{"tools", Json::object()}}},
          {"serverInfo", {{"name", "korvel-server"}, {"title", "Korvel"}, {"version", "0.1.0"}}},
          {"instructions",
           "Korvel keeps the user's tasks and reminders, mostly in Arabic. List open "
           "tasks before completing one, and pass the revision it shows."}};
    } else if (method == "ping") {
      result = Json::object();
    } else if (method == "tools/list") {
      result = Json{{"tools", tools()}};
    } else if (method == "tools/call") {
      result = mcpToolCall(issuer, params);
    } else {
      throw RpcError{kMethodNotFound, "unknown method \"" + cut(method, 64) + "\""};
    }
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  } catch (const RpcError& error) {
    return rpcError(id, error.code, error.message);
  }
}

// Finds the tool, checks the arguments against its schema, and then either lists from storage or
// sends a command through execute(). Malformed calls leave as RpcError. Most refusals by a command
// come back as a normal result with isError set.
Json SyncService::mcpToolCall(const Issuer& issuer, const Json& params) {
  const auto nameField = params.find("name");
  if (nameField == params.end() || !nameField->is_string()) {
    throw RpcError{kInvalidParams, "\"name\" must be a string"};
  }
  const std::string& name = nameField->get_ref<const std::string&>();
  const Json& list = tools();
  const auto tool = std::find_if(list.begin(), list.end(),
                                 [&](const Json& each) { return each["name"] == name; });
  if (tool == list.end()) {
    throw RpcError{kInvalidParams, "unknown tool \"" + cut(name, 64) + "\""};
  }
  const auto argumentsField = params.find("arguments");
  // Missing arguments count as {}, so a tool with required ones reports the first it lacks. An
  // explicit null is refused.
  const Json arguments = argumentsField != params.end() ? *argumentsField : Json::object();
  if (!arguments.is_object()) {
    throw RpcError{kInvalidParams, "\"arguments\" must be an object"};
  }
  // Everything below relies on this check: required arguments exist, types are right, and no
  // unknown name is present. Indexing arguments["task_id"] on a const object without it would be
  // undefined for a missing key.
  if (const std::string problem = argumentProblem((*tool)["inputSchema"], arguments);
      !problem.empty()) {
    throw RpcError{kInvalidParams, name + ": " + problem};
  }
  const std::string& userId = issuer.userId;

  if (name == "list_open_tasks" || name == "list_reminders") {
    const bool tasks = name == "list_open_tasks";
    // The schema keeps the limit between 1 and 200, so the cast cannot turn a negative number into
    // a huge one.
    const auto limit = static_cast<std::size_t>(arguments.value("limit", std::int64_t{50}));
    std::vector<EntityRow> rows;
    // All live rows are fetched, and filtering, sorting and cutting happen afterwards in memory.
    // The limit therefore shortens the answer but not the read.
    storage_.read([&] { rows = storage_.liveEntities(userId, tasks ? "task" : "reminder"); });
    const std::string time = now();
    std::vector<std::pair<std::string, Json>> listed;  // sort key, item
    for (const EntityRow& row : rows) {
      const Json& record = row.payload;
      if (!record.is_object()) {
        continue;
      }
      if (tasks) {
        if (textOf(record, "status") == "completed") {
          continue;
        }
        // A due time takes precedence over a due day; a task with neither leaves this empty.
        std::string due = textOf(record, "due_at");
        if (due.empty()) {
          due = textOf(record, "due_date");
        }
        Json steps = Json::array();
        // When subtasks are missing or not an array, the task is still listed, with an empty
        // `steps`.
        if (const auto found = record.find("subtasks");
            found != record.end() && found->is_array()) {
          for (const Json& step : *found) {
            if (step.is_object()) {
              steps.push_back({{"title", textOf(step, "title")},
                               {"completed", step.value("completed", false) == true}});
            }
          }
        }
        // The key is the due text followed by the creation time, compared as plain text. "~" sorts
        // after digits, so undated tasks come last, ordered by creation. A day such as
        // "2027-01-02" is followed directly by the digits of created_at, which sort before the "T"
        // of a timed task on that day, so day-only tasks come first.
        listed.emplace_back((due.empty() ? "~" : due) + textOf(record, "created_at"),
                            Json{{"id", textOf(record, "id")},
                                 {"title", textOf(record, "title")},
                                 {"notes", cut(textOf(record, "notes"), kMaxListedNoteBytes)},
                                 {"due_at", record.value("due_at", Json(nullptr))},
                                 {"due_date", record.value("due_date", Json(nullptr))},
                                 {"revision", row.revision},
                                 {"steps", std::move(steps)}});
      } else {
        const std::string fireAt = textOf(record, "fire_at");
        // A missing `enabled` counts as on. The times are compared as text, which works only while
        // fire_at and now() share one format. A reminder without fire_at is dropped too, since ""
        // sorts before any time.
        if (record.value("enabled", true) == false || fireAt < time) {
          continue;
        }
        listed.emplace_back(fireAt, Json{{"id", textOf(record, "id")},
                                         {"title", textOf(record, "title")},
                                         {"fire_at", fireAt},
                                         {"task_id", record.value("task_id", Json(nullptr))},
                                         {"revision", row.revision}});
      }
    }
    // Only the keys are compared, and entries with equal keys may come out in either order.
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json items = Json::array();
    for (std::size_t i = 0; i < listed.size() && i < limit; ++i) {
      items.push_back(std::move(listed[i].second));
    }
    // `total` counts everything that matched, not just what is returned: 70 open tasks with a
    // limit of 50 give 50 items and a total of 70. The items were moved out of `listed`, but its
    // size is unchanged.
    return toolResult(
        Json{{tasks ? "tasks" : "reminders", std::move(items)}, {"total", listed.size()}});
  }

  // The rest are commands, sent as a device would send them.
  Json envelope{{"schema_version", 1}, {"command_id", newUuid()}};
  if (name == "complete_task") {
    envelope["operation"] = "complete_task";
    // base_revision tells execute() which copy the caller had seen. A task changed since then is
    // refused with 409 and handled below.
    envelope["target"] = {{"entity_id", arguments["task_id"]},
                          {"base_revision", arguments["revision"]}};
    envelope["args"] = Json::object();
  } else {
    // The checked arguments become the command's arguments under the same names, so a schema
    // property must be named as the command expects it.
    Json args = arguments;
    // The caller cannot choose this id, as the schemas have no "id" property. It is new on each
    // call, like command_id, so a repeated add_task is a separate command with a separate task id.
    args["id"] = newUuid();
    if (!args.contains("time_zone")) {
      std::optional<UserRow> user;
      storage_.read([&] { user = storage_.userById(userId); });
      // If no user row is found, the zone is left out and the command has to deal with that.
      if (user) {
        args["time_zone"] = user->timeZone;
      }
    }
    envelope["operation"] = name == "add_task" ? "create_task" : "create_reminder";
    envelope["args"] = std::move(args);
  }
  envelope["execution_mode"] = "execute";
  try {
    const Json answer = execute(issuer, envelope);
    // Names the record in both the command's answer and the result. complete_task falls under
    // "task" as well.
    const std::string type = name == "add_reminder" ? "reminder" : "task";
    return toolResult(Json{{"status", "applied"},
                           {"revision", answer["revision"]},
                           {type, answer.value(type, Json(nullptr))}});
  } catch (const Refusal& refusal) {
    // Neither mcpMessage nor mcp() catches a Refusal, so this leaves both and ends a whole batch,
    // including answers already gathered.
    if (refusal.status == 401) {
      throw;  // the connection was revoked meanwhile
    }
    // Values that fit the schema but not the command, such as a malformed date, are reported like
    // any other bad argument.
    if (refusal.status == 422) {
      throw RpcError{kInvalidParams, name + ": " + refusal.message};
    }
    std::string text;
    if (refusal.status == 409) {
      // With revision 3 given and a current copy at 5, the text reads "changed since revision 3
      // and is now at revision 5". Without a current copy the second half is left out.
      const Json& current = refusal.current;
      text = "Conflict: the task changed since revision " +
             arguments.value("revision", Json(nullptr)).dump() +
             (current.is_object() && current.contains("revision")
                  ? " and is now at revision " + current["revision"].dump()
                  : std::string()) +
             "; nothing was changed. Check its current copy and ask again with the current "
             "revision if it should still be completed.";
    } else if (refusal.status == 404) {
      text = "No such task: it does not exist or was deleted; nothing was changed.";
    } else {
      text = "Refused; nothing was changed.";
    }
    // `error` is the English wording for the assistant, and `message` keeps the command's own
    // refusal text. The current copy, when there is one, lets the assistant decide again without
    // listing first.
    Json content{{"error", text}, {"message", refusal.message}};
    if (refusal.current.is_object()) {
      content["current"] = refusal.current;
    }
    // Sent as a result with isError, not as a JSON-RPC error, so the assistant gets the
    // explanation as the tool's own output.
    return toolResult(content, true);
  }
}

}  // namespace korvel::server
