/*
 * Installs one handler on the platform channel that logs each call and then looks up its answer by
 * method name. The lookup happens per call, so a test can add or replace answers between calls.
 * answerWith and failWith wrap fixed results as answer functions, and callsOf and methods read the
 * log in arrival order.
 */
#include "support/scripted_host.h"

namespace korvel::app::testing {

ScriptedHost::ScriptedHost(channel::BinaryMessenger& hostSide,
                           std::set<std::string, std::less<>> unreadArguments)
    : channel_(hostSide, "korvel/platform") {
  channel_.setMethodCallHandler(
      [this](channel::MethodCall call, std::unique_ptr<channel::MethodReplier> replier) {
        // Logged before the lookup, so calls that get the not-implemented reply appear too.
        calls_.push_back(call);
        const auto found = answers_.find(call.method);
        if (found == answers_.end()) {
          replier->notImplemented();
          return;
        }
        replier->reply(found->second(call.arguments));
      },
      nullptr,
      [unread = std::move(unreadArguments)](std::string_view method) {
        // The set's std::less<> lets it search by string_view without building a string.
        return unread.contains(method);
      });
}

// The handler captures this, so it is removed before the members it uses are destroyed.
ScriptedHost::~ScriptedHost() { channel_.setMethodCallHandler(nullptr); }

void ScriptedHost::answerWith(const std::string& method, channel::Value value) {
  answer(method,
         [value](const channel::Value&) { return channel::MethodResult(channel::Success{value}); });
}

void ScriptedHost::failWith(const std::string& method, std::string code, std::string message) {
  answer(method, [code, message](const channel::Value&) {
    return channel::MethodResult(channel::MethodError{code, message, {}});
  });
}

std::vector<channel::MethodCall> ScriptedHost::callsOf(const std::string& method) const {
  std::vector<channel::MethodCall> found;
  for (const auto& call : calls_) {
    if (call.method == method) found.push_back(call);
  }
  return found;
}

std::vector<std::string> ScriptedHost::methods() const {
  std::vector<std::string> names;
  names.reserve(calls_.size());
  for (const auto& call : calls_) names.push_back(call.method);
  return names;
}

}  // namespace korvel::app::testing
