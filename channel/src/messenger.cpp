/*
 * Joins two messengers within one process, so that a message sent at one end runs the handler
 * registered at the other. Sending is a direct call: the handler is called on the sender's thread
 * before send returns. Each end keeps its own handlers under its own mutex, and the two must be
 * connected before the first send.
 */
#include "korvel/channel/messenger.h"

namespace korvel::channel {

class InProcessMessenger::End final : public BinaryMessenger {
 public:
  void connect(End* peer) { peer_ = peer; }

  void send(const std::string& channel, Bytes message, BinaryReply reply) override {
    // The copy is taken under the peer's lock and called after its release, so a handler may
    // register or remove handlers itself.
    BinaryMessageHandler handler = peer_->handlerFor(channel);
    if (!reply) reply = [](Bytes) {};
    if (!handler) {
      // Empty bytes are what decodeResult reads as not implemented.
      reply({});
      return;
    }
    handler(std::move(message), std::move(reply));
  }

  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    const std::lock_guard lock(mutex_);
    if (handler) {
      handlers_[channel] = std::move(handler);
    } else {
      handlers_.erase(channel);
    }
  }

 private:
  BinaryMessageHandler handlerFor(const std::string& channel) {
    const std::lock_guard lock(mutex_);
    const auto found = handlers_.find(channel);
    return found == handlers_.end() ? BinaryMessageHandler{} : found->second;
  }

  End* peer_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, BinaryMessageHandler, std::less<>> handlers_;
};

InProcessMessenger::InProcessMessenger()
    : application_(std::make_unique<End>()), host_(std::make_unique<End>()) {
  application_->connect(host_.get());
  host_->connect(application_.get());
}

InProcessMessenger::~InProcessMessenger() = default;

BinaryMessenger& InProcessMessenger::applicationSide() { return *application_; }
BinaryMessenger& InProcessMessenger::hostSide() { return *host_; }

}  // namespace korvel::channel
