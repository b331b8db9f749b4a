/*
 * Turns method calls and their results into channel messages and back. A call is encoded, sent
 * through the messenger, decoded on the handler's side and passed on with a MethodReplier, whose
 * single answer travels back to the result callback. Either side may name a TaskRunner to decode
 * and run its callback there; without one this happens inline. The callbacks capture nothing of
 * the channel object, so a temporary MethodChannel is enough.
 */
#include "korvel/channel/method_channel.h"

namespace korvel::channel {

// Answers for a handler that dropped its replier, so the caller is not left waiting. After an
// earlier answer reply_ is empty and nothing more is sent.
MethodReplier::~MethodReplier() {
  if (reply_) send(method_codec::encodeNotImplemented());
}

void MethodReplier::send(Bytes bytes) {
  if (!reply_) return;  // Already answered.
  auto reply = std::move(reply_);
  // Moving from a callable need not empty it, so it is cleared by hand, and before the call, so
  // that a reentrant answer is ignored.
  reply_ = nullptr;
  reply(std::move(bytes));
}

void MethodReplier::success(Value value) { send(method_codec::encodeSuccess(value)); }
void MethodReplier::error(MethodError error) { send(method_codec::encodeError(error)); }
void MethodReplier::notImplemented() { send(method_codec::encodeNotImplemented()); }
void MethodReplier::reply(const MethodResult& result) { send(method_codec::encodeResult(result)); }

void MethodChannel::invokeMethod(const std::string& method, Value arguments,
                                 ResultCallback onResult, std::shared_ptr<TaskRunner> runner) {
  // The argument tree is freed once encoded, before the other end decodes it.
  Bytes call = method_codec::encodeCall({method, std::move(arguments)});
  invokeEncoded(std::move(call), std::move(onResult), std::move(runner));
}

void MethodChannel::invokeEncoded(Bytes call, ResultCallback onResult,
                                  std::shared_ptr<TaskRunner> runner) {
  auto deliver = [onResult = std::move(onResult), runner = std::move(runner)](Bytes reply) mutable {
    auto decodeAndCall = [onResult = std::move(onResult), reply = std::move(reply)] {
      MethodResult result;
      try {
        result = method_codec::decodeResult(reply);
      } catch (const DecodeError& error) {
        // A bad reply becomes an error result, so the callback still runs and no DecodeError
        // escapes into the runner.
        result = MethodError{"invalid_reply", error.what(), {}};
      }
      if (onResult) onResult(std::move(result));
    };
    if (runner) {
      runner->post(std::move(decodeAndCall));
    } else {
      decodeAndCall();
    }
  };
  messenger_.send(name_, std::move(call), std::move(deliver));
}

void MethodChannel::setMethodCallHandler(
    MethodCallHandler handler, std::shared_ptr<TaskRunner> runner,
    std::function<bool(std::string_view method)> argumentsUnread) {
  if (!handler) {
    messenger_.setMessageHandler(name_, {});
    return;
  }
  // Calls already queued share ownership of the handler and can still run after it is replaced or
  // removed.
  auto shared = std::make_shared<MethodCallHandler>(std::move(handler));
  messenger_.setMessageHandler(
      name_, [shared, runner = std::move(runner), argumentsUnread = std::move(argumentsUnread)](
                 Bytes message, BinaryReply reply) {
        auto handle = [shared, argumentsUnread, message = std::move(message),
                       reply = std::move(reply)]() mutable {
          auto replier = std::make_unique<MethodReplier>(std::move(reply));
          MethodCall call;
          try {
            call = method_codec::decodeCall(message, argumentsUnread);
          } catch (const DecodeError& error) {
            replier->error({"invalid_call", error.what(), {}});
            return;
          }
          (*shared)(std::move(call), std::move(replier));
        };
        if (runner) {
          runner->post(std::move(handle));
        } else {
          handle();
        }
      });
}

}  // namespace korvel::channel
