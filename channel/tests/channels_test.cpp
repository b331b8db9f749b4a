/*
 * Runs method and event channels over an InProcessMessenger and checks what the caller, the
 * handler and the listener see. The queue runner makes the order of work visible without threads:
 * what is posted to it waits until a test drains it, so a test can look between the steps. Host
 * and application have separate queues, and where no runner is passed the work runs inside the
 * sending call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "korvel/channel/event_channel.h"
#include "korvel/channel/messenger.h"
#include "korvel/channel/method_channel.h"

namespace korvel::channel {
namespace {

using ::testing::ElementsAre;

// Queues work until the test drains it, like an event loop that runs later.
class QueueRunner final : public TaskRunner {
 public:
  void post(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  void drain() {
    while (!tasks_.empty()) {
      // Taken out before it runs, so a task may post more work; the loop picks that up too, and
      // pending() leaves out the running task.
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }
  [[nodiscard]] std::size_t pending() const { return tasks_.size(); }

 private:
  std::deque<std::function<void()>> tasks_;
};

class ChannelsTest : public ::testing::Test {
 protected:
  // Makes one call from the application side and sees it through to its result. The callback
  // writes into a local, so both queues are drained before returning.
  MethodResult call(const std::string& method, const Value& arguments = {}) {
    std::optional<MethodResult> result;
    MethodChannel(messenger.applicationSide(), "korvel/platform")
        .invokeMethod(method, arguments, [&](MethodResult r) { result = std::move(r); }, appLoop);
    // The host goes first: the answer of a queued handler is what posts the result to appLoop.
    // Drained the other way round, result would still be empty.
    hostLoop->drain();
    appLoop->drain();
    // Not an ASSERT, which can only be used in functions returning void; the fallback below gives
    // the caller something to compare.
    EXPECT_TRUE(result.has_value()) << "no reply to " << method;
    return result.value_or(MethodResult{MethodError{"test", "no reply", {}}});
  }

  InProcessMessenger messenger;
  std::shared_ptr<QueueRunner> appLoop = std::make_shared<QueueRunner>();
  std::shared_ptr<QueueRunner> hostLoop = std::make_shared<QueueRunner>();
};

// Steps through the two queues by hand: after the send the handler waits in hostLoop, after the
// host's drain the answer waits in appLoop, and only the last drain sets result.
TEST_F(ChannelsTest, CallIsAnsweredOnTheHandlersRunnerAndRepliedOnTheCallers) {
  MethodChannel(messenger.hostSide(), "korvel/platform")
      .setMethodCallHandler(
          [](MethodCall c, std::unique_ptr<MethodReplier> replier) {
            const auto* args = c.arguments.as<Map>();
            replier->success(Value(Map{{"method", Value(c.method)},
                                       {"echo", args ? args->at("x") : Value()}}));
          },
          hostLoop);

  std::optional<MethodResult> result;
  MethodChannel(messenger.applicationSide(), "korvel/platform")
      .invokeMethod("getCapabilities", Value(Map{{"x", Value(std::int64_t{7})}}),
                    [&](MethodResult r) { result = std::move(r); }, appLoop);
  EXPECT_EQ(hostLoop->pending(), 1u);  // nothing ran on the caller's thread
  hostLoop->drain();
  EXPECT_FALSE(result.has_value());
  appLoop->drain();
  EXPECT_EQ(result, MethodResult(Success{Value(Map{{"method", Value("getCapabilities")},
                                                    {"echo", Value(std::int64_t{7})}})}));
}

TEST_F(ChannelsTest, ErrorEnvelopePassesThroughWithCodeMessageAndDetails) {
  const MethodError error{"platform_error", "Native reminders are busy",
                          Value(Map{{"step", Value("lock")}})};
  MethodChannel(messenger.hostSide(), "korvel/platform")
      .setMethodCallHandler(
          [&](MethodCall, std::unique_ptr<MethodReplier> replier) { replier->error(error); },
          hostLoop);
  EXPECT_EQ(call("scheduleReminder"), MethodResult(error));
}

TEST_F(ChannelsTest, NotImplementedAndMissingHandlerBothReachTheCallerAsNotImplemented) {
  // No handler is registered yet, so the messenger answers with empty bytes inside send and only
  // appLoop has work.
  EXPECT_EQ(call("anything"), MethodResult(NotImplemented{}));

  MethodChannel(messenger.hostSide(), "korvel/platform")
      .setMethodCallHandler(
          [](MethodCall, std::unique_ptr<MethodReplier> replier) { replier->notImplemented(); },
          hostLoop);
  EXPECT_EQ(call("unknownMethod"), MethodResult(NotImplemented{}));

  // A handler that drops its replier unanswered still answers once.
  MethodChannel(messenger.hostSide(), "korvel/platform")
      .setMethodCallHandler([](MethodCall, std::unique_ptr<MethodReplier>) {}, hostLoop);
  EXPECT_EQ(call("dropped"), MethodResult(NotImplemented{}));
}

// Sends raw bytes past MethodChannel, whose encoder would not produce them. Without a runner the
// host side decodes inside send, so reply is filled when send returns.
TEST_F(ChannelsTest, MalformedCallIsRefusedWithAnError) {
  MethodChannel(messenger.hostSide(), "korvel/platform")
      .setMethodCallHandler(
          [](MethodCall, std::unique_ptr<MethodReplier> replier) { replier->success(); });
  Bytes reply;
  // A text of claimed length 9 with one byte behind it: take throws, and the replier answers
  // before the handler is reached.
  messenger.applicationSide().send("korvel/platform", Bytes{7, 9, 'x'},
                                   [&](Bytes r) { reply = std::move(r); });
  const auto result = method_codec::decodeResult(reply);
  ASSERT_TRUE(std::holds_alternative<MethodError>(result));
  EXPECT_EQ(std::get<MethodError>(result).code, "invalid_call");
}

// The host handlers have no runner while the listener uses appLoop, so events sent through the
// sink wait in that queue until it is drained.
TEST_F(ChannelsTest, EventsArriveInOrderAndStopAfterCancel) {
  std::shared_ptr<EventSink> sink;
  std::vector<std::string> hostLog;
  EventChannel(messenger.hostSide(), "korvel/events")
      .setStreamHandler(
          {[&](const Value&, std::shared_ptr<EventSink> s) -> std::optional<MethodError> {
             hostLog.emplace_back("listen");
             sink = std::move(s);
             return std::nullopt;
           },
           [&](const Value&) -> std::optional<MethodError> {
             hostLog.emplace_back("cancel");
             return std::nullopt;
           }});

  std::vector<Value> events;
  std::vector<MethodError> errors;
  auto subscription = EventChannel(messenger.applicationSide(), "korvel/events")
                          .listen({},
                                  {[&](const Value& e) { events.push_back(e); },
                                   [&](const MethodError& e) { errors.push_back(e); }, nullptr},
                                  appLoop);
  appLoop->drain();
  ASSERT_TRUE(sink);

  for (std::int32_t i = 0; i < 5; ++i) sink->success(Value(i));
  sink->error({"x", "y", {}});
  appLoop->drain();
  EXPECT_THAT(events, ElementsAre(Value(0), Value(1), Value(2), Value(3), Value(4)));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, "x");

  // Sent before cancel but not yet delivered: dropped as well.
  sink->success(Value(99));
  subscription->cancel();
  sink->success(Value(100));
  appLoop->drain();
  // Still the five from the loop: neither 99, queued at the time of cancel, nor 100, sent after
  // it.
  EXPECT_EQ(events.size(), 5u);
  EXPECT_THAT(hostLog, ElementsAre("listen", "cancel"));
}

// No runner on either side, so listening and each event complete within the call and nothing needs
// draining.
TEST_F(ChannelsTest, EndOfStreamFinishesTheSubscriptionAndANewListenerReplacesTheOld) {
  std::shared_ptr<EventSink> sink;
  int listens = 0;
  EventChannel(messenger.hostSide(), "korvel/events")
      .setStreamHandler({[&](const Value&, std::shared_ptr<EventSink> s) {
                           ++listens;
                           sink = std::move(s);
                           return std::optional<MethodError>{};
                         },
                         nullptr});

  bool done = false;
  std::vector<Value> events;
  auto first = EventChannel(messenger.applicationSide(), "korvel/events")
                   .listen({}, {[&](const Value& e) { events.push_back(e); }, nullptr,
                                [&] { done = true; }});
  // Kept because the second listen overwrites sink.
  auto firstSink = sink;
  auto second = EventChannel(messenger.applicationSide(), "korvel/events")
                    .listen({}, {[&](const Value& e) { events.push_back(e); }, nullptr,
                                 [&] { done = true; }});
  EXPECT_EQ(listens, 2);
  firstSink->success(Value("stale"));  // the replaced sink is closed
  sink->success(Value("fresh"));
  sink->endOfStream();
  sink->success(Value("after end"));
  EXPECT_TRUE(done);
  // Both listeners append to the same vector, so a stale event would show up here whichever of
  // them got it.
  EXPECT_THAT(events, ElementsAre(Value("fresh")));
}

// The stream handler refuses by returning an error in place of nullopt, and the listener's error
// callback gets it exactly once.
TEST_F(ChannelsTest, RefusedListenReachesTheListenerAsAnError) {
  EventChannel(messenger.hostSide(), "korvel/events")
      .setStreamHandler({[](const Value&, std::shared_ptr<EventSink>) {
                           return std::optional<MethodError>{MethodError{"denied", "no", {}}};
                         },
                         nullptr});
  std::vector<std::string> codes;
  auto subscription =
      EventChannel(messenger.applicationSide(), "korvel/events")
          .listen({}, {nullptr, [&](const MethodError& e) { codes.push_back(e.code); }, nullptr});
  EXPECT_THAT(codes, ElementsAre("denied"));
}

}  // namespace
}  // namespace korvel::channel
