#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "korvel/channel/value.h"

namespace korvel::channel {

// Somewhere to run work: a UI event loop, a serial worker thread. Each side of
// a channel uses one to keep its handlers and replies on the thread it owns.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void post(std::function<void()> task) = 0;
};

// Called once with the reply; an empty reply means "not implemented".
using BinaryReply = std::function<void(Bytes reply)>;
using BinaryMessageHandler = std::function<void(Bytes message, BinaryReply reply)>;

// One end of a binary message link. Messages sent on a channel name reach the
// handler the other end registered for that name.
class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Without a handler at the other end the reply is empty. `reply` may be empty
  // when the sender expects none (events).
  virtual void send(const std::string& channel, Bytes message, BinaryReply reply) = 0;
  // An empty handler removes the registration.
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

// Both ends of an in-process link between the application module and the host.
// Delivery is direct: whatever thread sends runs the other end's handler, so
// each side marshals onto its own thread (see MethodChannel and EventChannel).
class InProcessMessenger {
 public:
  InProcessMessenger();
  ~InProcessMessenger();
  InProcessMessenger(const InProcessMessenger&) = delete;
  InProcessMessenger& operator=(const InProcessMessenger&) = delete;

  BinaryMessenger& applicationSide();
  BinaryMessenger& hostSide();

 private:
  class End;
  std::unique_ptr<End> application_;
  std::unique_ptr<End> host_;
};

}  // namespace korvel::channel
