#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvel/channel/method_channel.h"

namespace korvel::app::testing {

// Stands in for the host program on the platform channel: records every call
// (method and arguments) and answers as the test says. Methods without an
// answer get the not-implemented reply, as on a host that lacks them.
class ScriptedHost {
 public:
  using Answer = std::function<channel::MethodResult(const channel::Value& arguments)>;

  // Calls of the methods in `unreadArguments` are recorded without their
  // arguments, which are never decoded, as the host's own dispatcher does
  // for the ones it ignores.
  explicit ScriptedHost(channel::BinaryMessenger& hostSide,
                        std::set<std::string, std::less<>> unreadArguments = {});
  ~ScriptedHost();
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  void answer(const std::string& method, Answer answer) { answers_[method] = std::move(answer); }
  void answerWith(const std::string& method, channel::Value value);
  void failWith(const std::string& method, std::string code, std::string message);

  [[nodiscard]] const std::vector<channel::MethodCall>& calls() const { return calls_; }
  [[nodiscard]] std::vector<channel::MethodCall> callsOf(const std::string& method) const;
  [[nodiscard]] std::vector<std::string> methods() const;
  void clear() { calls_.clear(); }

 private:
  channel::MethodChannel channel_;
  std::map<std::string, Answer> answers_;
  std::vector<channel::MethodCall> calls_;
};

}  // namespace korvel::app::testing
