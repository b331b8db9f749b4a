#pragma once

#include <functional>
#include <memory>
#include <string>

#include "korvel/channel/messenger.h"
#include "korvel/channel/method_codec.h"

namespace korvel::channel {

// Answers one method call exactly once. Dropping it unanswered sends the
// not-implemented reply, so a caller is never left waiting.
class MethodReplier {
 public:
  explicit MethodReplier(BinaryReply reply) : reply_(std::move(reply)) {}
  ~MethodReplier();
  MethodReplier(const MethodReplier&) = delete;
  MethodReplier& operator=(const MethodReplier&) = delete;

  void success(Value value = {});
  void error(MethodError error);
  void notImplemented();
  void reply(const MethodResult& result);

 private:
  void send(Bytes bytes);
  BinaryReply reply_;
};

using MethodCallHandler =
    std::function<void(MethodCall call, std::unique_ptr<MethodReplier> replier)>;
using ResultCallback = std::function<void(MethodResult result)>;

// A named method channel over a messenger, using the method codec.
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger& messenger, std::string name)
      : messenger_(messenger), name_(std::move(name)) {}

  [[nodiscard]] const std::string& name() const { return name_; }

  // Sends a call; `onResult` runs on `runner` when one is given, otherwise on
  // the thread that produced the reply. A reply that cannot be decoded arrives
  // as the error "invalid_reply". The arguments are taken by value: a caller
  // that moves them in spares a second copy of a large argument tree.
  void invokeMethod(const std::string& method, Value arguments, ResultCallback onResult,
                    std::shared_ptr<TaskRunner> runner = nullptr);
  // Sends a call already encoded as `method_codec::encodeCall` encodes it, for
  // a caller that writes a large argument straight into the message.
  void invokeEncoded(Bytes call, ResultCallback onResult,
                     std::shared_ptr<TaskRunner> runner = nullptr);

  // Installs the handler for calls from the other end, run on `runner` when one
  // is given. A call that cannot be decoded is answered with "invalid_call".
  // An empty handler removes it.
  // `argumentsUnread` names methods whose map arguments the handler never
  // reads: they are checked but not built (`method_codec::decodeCall`).
  void setMethodCallHandler(MethodCallHandler handler, std::shared_ptr<TaskRunner> runner = nullptr,
                            std::function<bool(std::string_view method)> argumentsUnread = {});

 private:
  BinaryMessenger& messenger_;
  std::string name_;
};

}  // namespace korvel::channel
