#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace korvel::server {

// Lets one holder per key (an account) in at a time, in this process, and
// turns the others away at once instead of queueing them. Thread-safe.
class OneAtATime {
 public:
  // Held while its key is taken; gives the key back when it goes.
  class Pass {
   public:
    Pass(OneAtATime* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Pass(Pass&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
      if (owner_ != nullptr) {
        std::lock_guard lock(owner_->mutex_);
        owner_->taken_.erase(key_);
      }
    }

   private:
    OneAtATime* owner_;
    std::string key_;
  };

  // A pass for `key`, or nullopt while another holder has it.
  std::optional<Pass> tryEnter(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!taken_.insert(key).second) {
      return std::nullopt;
    }
    return std::optional<Pass>(std::in_place, this, key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> taken_;
};

}  // namespace korvel::server
