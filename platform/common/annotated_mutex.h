// A mutex, a scoped lock and a condition variable that clang's thread-safety analysis can follow.
//
// libstdc++'s std::mutex carries no capability attributes, so the analysis cannot see what it
// guards. These thin wrappers add them: a field declares its lock with GUARDED_BY(mutex_), a
// function that expects the lock held says REQUIRES(mutex_), and a documented order between two
// locks is written ACQUIRED_AFTER/ACQUIRED_BEFORE on the later/earlier one. A clang build with
// -Wthread-safety then rejects a guarded field touched without its lock and (with
// -Wthread-safety-beta) two locks taken against their order. Under GCC the macros expand to
// nothing and the classes cost exactly what std::mutex and std::condition_variable cost.
//
// Where the analysis cannot follow a pattern (a lock handed from one thread to another, a lock
// taken inside a callback the analysis cannot see), the code says why at that spot and uses
// NO_THREAD_SAFETY_ANALYSIS on the one function, never on a whole file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TM_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TM_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tallowmarch {

class CondVar;

// A std::mutex the analysis knows as a capability. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis the caller holds this lock where it cannot see so itself (a function
  // called back from code that took the lock). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. Unlock() and Lock() let a scope step out of the lock for a call
// that must not run under it (a callback, a join) and take it again; the destructor releases it
// only when it is held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mutex_.Unlock();
  }
  void Lock() ACQUIRE() {
    mutex_.Lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mutex_;
  bool held_ = true;
};

// A condition variable that waits on a Mutex the caller holds. The predicate forms evaluate the
// predicate with the lock held; a predicate that reads guarded fields is a lambda the analysis
// sees as a separate function, so write such waits as a loop over Wait() when the fields must be
// checked, or annotate the lambda with REQUIRES.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(Mutex& mutex) REQUIRES(mutex) {
    Adopted lock(mutex);
    cv_.wait(lock.lock);
  }
  template <class Predicate>
  void Wait(Mutex& mutex, Predicate predicate) REQUIRES(mutex) {
    Adopted lock(mutex);
    cv_.wait(lock.lock, std::move(predicate));
  }

  // False when the time ran out.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    Adopted lock(mutex);
    return cv_.wait_until(lock.lock, deadline) == std::cv_status::no_timeout;
  }
  // The predicate's value when the wait ends, as std::condition_variable::wait_until.
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate predicate) REQUIRES(mutex) {
    Adopted lock(mutex);
    return cv_.wait_until(lock.lock, deadline, std::move(predicate));
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mutex) {
    Adopted lock(mutex);
    return cv_.wait_for(lock.lock, timeout) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout, Predicate predicate)
      REQUIRES(mutex) {
    Adopted lock(mutex);
    return cv_.wait_for(lock.lock, timeout, std::move(predicate));
  }

 private:
  // Borrows the held std::mutex for the wait and leaves it held afterwards.
  struct Adopted {
    explicit Adopted(Mutex& mutex) : lock(mutex.mutex_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

}  // namespace tallowmarch
