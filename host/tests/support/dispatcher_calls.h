#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "korvel/channel/method_codec.h"
#include "korvel/host/field_readers.h"
#include "korvel/host/platform_dispatcher.h"

namespace korvel::host::testing {

// One call through a dispatcher whose backends answer at once; the success
// value, and a test failure for any other reply.
inline channel::Value successOf(PlatformDispatcher& dispatcher, const std::string& method,
                                channel::Value arguments) {
  channel::Bytes reply;
  dispatcher.handle({method, std::move(arguments)},
                    std::make_unique<channel::MethodReplier>(
                        [&](channel::Bytes bytes) { reply = std::move(bytes); }));
  auto result = channel::method_codec::decodeResult(reply);
  const auto* success = std::get_if<channel::Success>(&result);
  EXPECT_NE(success, nullptr) << method;
  return success ? success->value : channel::Value();
}

// The states of one reminder's receipts in a "getReminderReceipts" answer,
// in the order they were recorded.
inline std::vector<std::string> receiptStatesOf(const channel::Value& receipts,
                                                const std::string& reminderId) {
  std::vector<std::pair<std::int64_t, std::string>> found;
  for (const channel::Value& receipt : *receipts.as<channel::List>()) {
    const channel::Map& map = *receipt.as<channel::Map>();
    if (readText(map, "reminder_id") == reminderId) {
      found.emplace_back(readNumber(map, "sequence", 0), readText(map, "state"));
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> states;
  for (auto& entry : found) states.push_back(std::move(entry.second));
  return states;
}

}  // namespace korvel::host::testing
