/*
 * Runs a real PlatformDispatcher on in-memory fakes. The fixture and the fakes share each state
 * object, so what a test sets there reaches the next call, and what the call did can be read back.
 * Both success() and platformError() go through call(), which checks the lock around the reply
 * before decoding it.
 */
#pragma once

#include <gtest/gtest.h>

#include "fakes.h"
#include "korvel/host/platform_dispatcher.h"

namespace korvel::host::testing {

// A dispatcher over in-memory fakes, with a second view of the same records
// for seeding and inspecting them.
class DispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRecords> records = std::make_shared<FakeRecords>();
  std::shared_ptr<FakeLockState> lock = std::make_shared<FakeLockState>();
  std::shared_ptr<FakeSystemState> system = std::make_shared<FakeSystemState>();
  std::shared_ptr<FakeShellState> shell = std::make_shared<FakeShellState>();
  // Relies on `lock` being declared above, hence already built; sharing it lets flush() count the
  // calls made while it is held.
  std::shared_ptr<FakeSchedulerState> scheduler = [this] {
    auto state = std::make_shared<FakeSchedulerState>();
    state->lock = lock;
    return state;
  }();
  NativeStore store = fakeStore(records);
  FakeSystem clock{system};
  PlatformDispatcher dispatcher{
      HostBackends{std::make_unique<FakeStorage>(records), std::make_unique<FakeSealer>(),
                   std::make_unique<FakeMutex>(lock), std::make_unique<FakeSystem>(system),
                   std::make_unique<FakeScheduler>(scheduler)},
      std::make_unique<FakeShell>(shell)};

  channel::MethodResult call(const std::string& method, channel::Value arguments = nullptr) {
    channel::Bytes reply;
    bool answered = false;
    // Stays -1 when no reply comes, distinct from 0 for a reply without the lock.
    int heldWhileReplying = -1;
    dispatcher.handle({method, std::move(arguments)},
                      std::make_unique<channel::MethodReplier>([&](channel::Bytes bytes) {
                        reply = std::move(bytes);
                        answered = true;
                        heldWhileReplying = lock->held;
                      }));
    EXPECT_TRUE(answered) << method;
    // A busy FakeMutex throws before it counts, so that error reply arrives with held at 0.
    if (!lock->busy) {
      EXPECT_EQ(heldWhileReplying, 1) << method << " replied outside the lock";
    }
    EXPECT_EQ(lock->held, 0) << method << " left the native lock held";
    // The system's scheduler is slow (systemd reloads): never under the lock.
    EXPECT_EQ(scheduler->flushesUnderLock, 0) << method;
    return channel::method_codec::decodeResult(reply);
  }

  // The success value of a call; fails the test for any other reply.
  channel::Value success(const std::string& method, channel::Value arguments = nullptr) {
    auto result = call(method, std::move(arguments));
    const auto* value = std::get_if<channel::Success>(&result);
    EXPECT_NE(value, nullptr) << method << " did not succeed";
    // EXPECT_NE doesn't stop the test, so a failed call still needs a value to return.
    return value ? value->value : channel::Value();
  }

  // The message of a "platform_error" reply; "" for any other reply.
  std::string platformError(const std::string& method, channel::Value arguments = nullptr) {
    auto result = call(method, std::move(arguments));
    const auto* error = std::get_if<channel::MethodError>(&result);
    // An error that carries details also gives "".
    if (error == nullptr || error->code != "platform_error" || !error->details.isNull()) return "";
    return error->message.value_or("");
  }

  // Writes past the dispatcher and its lock, keeping the other fields of "State".
  void activate(const std::string& profile, std::int64_t epoch) {
    channel::Map state = store.readRecord("State");
    state["profileId"] = profile;
    state["activationEpoch"] = epoch;
    store.writeRecord("State", state);
  }
};

}  // namespace korvel::host::testing
