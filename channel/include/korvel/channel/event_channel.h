#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "korvel/channel/messenger.h"
#include "korvel/channel/method_codec.h"

namespace korvel::channel {

// Where the producing side sends its events. Sends after the listener has
// cancelled, or after endOfStream, are dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void success(const Value& event) = 0;
  virtual void error(const MethodError& error) = 0;
  virtual void endOfStream() = 0;
};

struct StreamHandler {
  // Returning an error refuses the subscription.
  std::function<std::optional<MethodError>(const Value& arguments, std::shared_ptr<EventSink> sink)>
      onListen;
  std::function<std::optional<MethodError>(const Value& arguments)> onCancel;
};

struct EventCallbacks {
  std::function<void(const Value& event)> onEvent;
  std::function<void(const MethodError& error)> onError;
  std::function<void()> onDone;
};

// A live subscription; cancelling (or destroying) it stops the events at once.
class EventSubscription {
 public:
  virtual ~EventSubscription() = default;
  virtual void cancel() = 0;
};

// A named event channel. The producing end installs a StreamHandler; the
// consuming end listens. "listen" and "cancel" travel as method calls on the
// channel, events as success or error envelopes, the end of the stream as an
// empty message.
class EventChannel {
 public:
  EventChannel(BinaryMessenger& messenger, std::string name)
      : messenger_(messenger), name_(std::move(name)) {}

  // Producer side. The handler's callbacks run on `runner` when one is given.
  void setStreamHandler(StreamHandler handler, std::shared_ptr<TaskRunner> runner = nullptr);

  // Consumer side: callbacks run on `runner` when one is given, in the order
  // the events were sent.
  [[nodiscard]] std::unique_ptr<EventSubscription> listen(const Value& arguments,
                                                          EventCallbacks callbacks,
                                                          std::shared_ptr<TaskRunner> runner = nullptr);

 private:
  BinaryMessenger& messenger_;
  std::string name_;
};

}  // namespace korvel::channel
