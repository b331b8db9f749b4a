/*
 * Carries one stream of events over a named channel, with a producer and a consumer end.
 * Subscribing sends "listen" as a method call, which makes the producer create a sink and hand it
 * to its handler; the sink then sends envelopes back under the same name, and the consumer decodes
 * them into callbacks. Two flags end a stream: the sink's open flag on the producing side, and an
 * atomic shared by the subscription and its message handler on the consuming side. The messenger
 * is held by reference throughout, so it must outlive sinks, subscriptions and installed handlers.
 */
#include "korvel/channel/event_channel.h"

#include <atomic>

#include "korvel/channel/method_channel.h"

namespace korvel::channel {

namespace {

void runOn(const std::shared_ptr<TaskRunner>& runner, std::function<void()> task) {
  if (runner) {
    runner->post(std::move(task));
  } else {
    task();
  }
}

class ChannelSink final : public EventSink {
 public:
  ChannelSink(BinaryMessenger& messenger, std::string name)
      : messenger_(messenger), name_(std::move(name)) {}

  void success(const Value& event) override { send(method_codec::encodeSuccess(event)); }
  void error(const MethodError& error) override { send(method_codec::encodeError(error)); }
  void endOfStream() override {
    send({});
    close();
  }

  void close() {
    const std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  void send(Bytes bytes) {
    // Held while sending so that events keep their order and none slips out
    // after close().
    const std::lock_guard lock(mutex_);
    if (open_) messenger_.send(name_, std::move(bytes), nullptr);
  }

  BinaryMessenger& messenger_;
  std::string name_;
  // Recursive: a listener that runs inline may cancel from inside an event.
  std::recursive_mutex mutex_;
  bool open_ = true;
};

// Lives as long as the installed call handler. A null sink means nobody is subscribed; a sink that
// ended its own stream stays here until the next "listen" or "cancel".
struct ProducerState {
  StreamHandler handler;
  std::shared_ptr<ChannelSink> sink;
};

class ChannelSubscription final : public EventSubscription {
 public:
  ChannelSubscription(BinaryMessenger& messenger, std::string name)
      : messenger_(messenger), name_(std::move(name)) {}
  ~ChannelSubscription() override { cancel(); }

  void cancel() override {
    // Only the first caller gets past the exchange, so an explicit cancel followed by the
    // destructor sends one "cancel", and a stream that has already ended sends none.
    if (!active->exchange(false)) return;
    messenger_.setMessageHandler(name_, {});
    MethodChannel(messenger_, name_).invokeMethod("cancel", {}, nullptr);
  }

  // Shared because a task already posted to a runner can outlive the subscription and must still
  // be able to see that it was cancelled.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);

 private:
  BinaryMessenger& messenger_;
  std::string name_;
};

}  // namespace

void EventChannel::setStreamHandler(StreamHandler handler, std::shared_ptr<TaskRunner> runner) {
  auto state = std::make_shared<ProducerState>();
  state->handler = std::move(handler);
  MethodChannel(messenger_, name_)
      .setMethodCallHandler(
          [state, &messenger = messenger_, name = name_](MethodCall call,
                                                         std::unique_ptr<MethodReplier> replier) {
            // Holds the replier by reference, so it is valid only during this call: onListen and
            // onCancel give their verdict by returning, not later.
            auto finish = [&replier](const std::optional<MethodError>& error) {
              if (error) {
                replier->error(*error);
              } else {
                replier->success();
              }
            };
            if (call.method == "listen") {
              if (state->sink) {
                // A new listener replaces the old one.
                state->sink->close();
                state->sink.reset();
                // The result is dropped, so an error from the old stream's cancellation doesn't
                // stop the new subscription.
                if (state->handler.onCancel) (void)state->handler.onCancel({});
              }
              // Stored before onListen runs, so the handler can send events from inside it, ahead
              // of the reply to "listen".
              state->sink = std::make_shared<ChannelSink>(messenger, name);
              std::optional<MethodError> error;
              if (state->handler.onListen) error = state->handler.onListen(call.arguments, state->sink);
              if (error) {
                // The handler may have kept its copy of the sink; closing it makes later sends
                // through that copy do nothing.
                state->sink->close();
                state->sink.reset();
              }
              finish(error);
            } else if (call.method == "cancel") {
              if (!state->sink) {
                finish(MethodError{"error", "No active stream to cancel", {}});
                return;
              }
              state->sink->close();
              state->sink.reset();
              finish(state->handler.onCancel ? state->handler.onCancel(call.arguments)
                                             : std::nullopt);
            } else {
              replier->notImplemented();
            }
          },
          std::move(runner));
}

std::unique_ptr<EventSubscription> EventChannel::listen(const Value& arguments,
                                                         EventCallbacks callbacks,
                                                         std::shared_ptr<TaskRunner> runner) {
  auto subscription = std::make_unique<ChannelSubscription>(messenger_, name_);
  auto active = subscription->active;
  auto shared = std::make_shared<EventCallbacks>(std::move(callbacks));

  // Installed before "listen" goes out, because the producer may send its first events while still
  // handling that call.
  messenger_.setMessageHandler(
      name_, [active, shared, runner, &messenger = messenger_, name = name_](Bytes message,
                                                                               BinaryReply reply) {
        if (reply) reply({});
        runOn(runner, [active, shared, &messenger, name, message = std::move(message)] {
          // Checked when the task runs rather than when the message arrives, so events still
          // queued at cancellation are dropped.
          if (!active->load()) return;
          if (message.empty()) {
            // Cleared before onDone, so cancelling or destroying the subscription from that
            // callback sends no "cancel".
            active->store(false);
            messenger.setMessageHandler(name, {});
            if (shared->onDone) shared->onDone();
            return;
          }
          MethodResult result;
          try {
            result = method_codec::decodeResult(message);
          } catch (const DecodeError& error) {
            result = MethodError{"invalid_event", error.what(), {}};
          }
          if (const auto* success = std::get_if<Success>(&result)) {
            if (shared->onEvent) shared->onEvent(success->value);
          } else if (const auto* error = std::get_if<MethodError>(&result)) {
            if (shared->onError) shared->onError(*error);
          }
        });
      });

  MethodChannel(messenger_, name_)
      .invokeMethod(
          "listen", arguments,
          [active, shared](MethodResult result) {
            // A refusal reaches onError but leaves the flag set, so the message handler stays
            // installed until the subscription is cancelled or destroyed.
            if (const auto* error = std::get_if<MethodError>(&result)) {
              if (active->load() && shared->onError) shared->onError(*error);
            }
          },
          runner);
  return subscription;
}

}  // namespace korvel::channel
