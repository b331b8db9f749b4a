/*
 * Slows down repeated attempts under a key: some are free, then each further one doubles the wait,
 * up to a longest one. The attempt method checks its whole list of keys before it counts an
 * attempt on them, so a refused attempt neither adds to the counts nor extends a wait. The other
 * public methods then adjust or drop a key's entry. One mutex guards the table they share.
 */
#include "korvel/server/sign_in_limiter.h"

#include <algorithm>

namespace korvel::server {

namespace {

// The wait after `attempts` attempts, from the last of them.
std::chrono::seconds delayAfter(int attempts, const SignInLimits& limits) {
  if (attempts < limits.freeAttempts) {
    return std::chrono::seconds(0);
  }
  // With 3 free attempts, a first delay of 10 s and a longest of 60 s, 3 attempts give 10 s, 4
  // give 20 s, and 6 double to 80 s and are cut to 60 s. The loop stops at the longest delay, so a
  // large count cannot overflow.
  std::chrono::seconds delay = limits.firstDelay;
  for (int i = limits.freeAttempts; i < attempts && delay < limits.longestDelay; ++i) {
    delay *= 2;
  }
  return std::min(delay, limits.longestDelay);
}

}  // namespace

SignInLimiter::SignInLimiter(Clock clock) : clock_(std::move(clock)) {}

std::chrono::seconds SignInLimiter::attempt(
    const std::vector<std::pair<std::string, SignInLimits>>& keys) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  std::chrono::seconds longest{0};
  for (const auto& [key, limits] : keys) {
    const auto found = entries_.find(key);
    if (found == entries_.end() || now - found->second.last >= limits.forgetAfter) {
      continue;
    }
    const auto until = found->second.last + delayAfter(found->second.attempts, limits);
    if (until > now) {
      // Rounded up: a client that waits what it is told is let in.
      const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
      longest = std::max(longest, left);
    }
  }
  if (longest.count() > 0) {
    return longest;
  }
  for (const auto& [key, limits] : keys) {
    if (entries_.size() >= limits.maxKeys && entries_.find(key) == entries_.end()) {
      prune(now, limits);
    }
    // A key without an entry gets one with zero attempts here.
    Entry& entry = entries_[key];
    if (entry.attempts > 0 && now - entry.last >= limits.forgetAfter) {
      entry.attempts = 0;
    }
    ++entry.attempts;
    entry.last = now;
  }
  return longest;
}

void SignInLimiter::restart(const std::vector<std::pair<std::string, SignInLimits>>& keys) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  for (const auto& item : keys) {
    if (const auto found = entries_.find(item.first); found != entries_.end()) {
      // The clock was read before the lock, so another thread may have stored a later time.
      found->second.last = std::max(found->second.last, now);
    }
  }
}

void SignInLimiter::uncount(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found != entries_.end() && --found->second.attempts <= 0) {
    entries_.erase(found);
  }
}

void SignInLimiter::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

// The caller holds the mutex. On return there is room for one more key.
void SignInLimiter::prune(std::chrono::steady_clock::time_point now, const SignInLimits& limits) {
  std::erase_if(entries_,
                [&](const auto& item) { return now - item.second.last >= limits.forgetAfter; });
  // Still full: the key quiet for longest makes room, so a flood of new
  // keys cannot grow the table without bound.
  while (entries_.size() >= limits.maxKeys) {
    const auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    entries_.erase(oldest);
  }
}

}  // namespace korvel::server
