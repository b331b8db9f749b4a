#pragma once

namespace korvel::host {

// The per-user lock that serialises every access to the native store across
// all host processes. A holder that dies releases it.
class NativeMutex {
 public:
  virtual ~NativeMutex() = default;

  // Waits for the lock; fails with "Native reminders are busy" when it is not
  // obtained in time, "Native reminder lock unavailable" when it cannot be made.
  virtual void take() = 0;
  // Releases a lock taken by take().
  virtual void release() noexcept = 0;
};

// Holds the native lock for its lifetime.
class NativeLock {
 public:
  explicit NativeLock(NativeMutex& mutex) : mutex_(mutex) { mutex_.take(); }
  ~NativeLock() { mutex_.release(); }
  NativeLock(const NativeLock&) = delete;
  NativeLock& operator=(const NativeLock&) = delete;

 private:
  NativeMutex& mutex_;
};

}  // namespace korvel::host
