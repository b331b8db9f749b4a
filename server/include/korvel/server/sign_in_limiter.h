#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvel::server {

// How many attempts a key (an e-mail address, a client address) gets before
// it has to wait, and how the wait grows: the first delay after the free
// attempts, doubled with every further attempt up to the longest delay. A
// key that stays quiet for `forgetAfter` starts afresh.
struct SignInLimits {
  int freeAttempts = 5;
  std::chrono::seconds firstDelay{1};
  std::chrono::seconds longestDelay{15 * 60};
  std::chrono::seconds forgetAfter{60 * 60};
  std::size_t maxKeys = 100'000;
};

// Counts attempts per key in this process, with exponential back-off.
// Thread-safe.
class SignInLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit SignInLimiter(Clock clock = &std::chrono::steady_clock::now);

  // When every one of `keys` may try now (each with its own limits),
  // counts one attempt for each and returns zero; otherwise counts nothing
  // and returns the whole seconds to wait. Checked and counted in one step,
  // so of attempts made at once no more get through than the limits allow.
  std::chrono::seconds attempt(const std::vector<std::pair<std::string, SignInLimits>>& keys);
  // Restarts the wait of each key from now, for an attempt counted before
  // a slow check that has now failed: the wait is not spent during it.
  void restart(const std::vector<std::pair<std::string, SignInLimits>>& keys);
  // Takes back one attempt of `key`, counted by attempt() for one that did
  // not fail after all.
  void uncount(const std::string& key);
  void forget(const std::string& key);

 private:
  struct Entry {
    int attempts = 0;
    std::chrono::steady_clock::time_point last;
  };
  void prune(std::chrono::steady_clock::time_point now, const SignInLimits& limits);

  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace korvel::server
