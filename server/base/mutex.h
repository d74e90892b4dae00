// A mutex, its scoped lock and a condition variable that Clang's thread
// safety analysis understands (-Wthread-safety): data a mutex protects is
// declared GUARDED_BY(it), a function that must be called with it held is
// REQUIRES(it), and the compiler checks every access. The attributes are
// nothing to other compilers.
#ifndef ASSET_BUNDLE_SERVER_MUTEX_H
#define ASSET_BUNDLE_SERVER_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define AB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) AB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY AB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) AB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) AB_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) AB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) AB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) AB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) AB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS AB_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ab_server {

class CAPABILITY("mutex") mutex {
public:
    mutex() = default;
    mutex(const mutex &) = delete;
    mutex &operator=(const mutex &) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }

private:
    friend class cond_var;
    std::mutex mu_;
};

// Holds `mu` while it lives.
class SCOPED_CAPABILITY mutex_lock {
public:
    explicit mutex_lock(mutex *mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
    ~mutex_lock() RELEASE() { mu_->unlock(); }
    mutex_lock(const mutex_lock &) = delete;
    mutex_lock &operator=(const mutex_lock &) = delete;

private:
    mutex *mu_;
};

// A condition variable; a waiter holds the mutex it waits with.
class cond_var {
public:
    cond_var() = default;
    cond_var(const cond_var &) = delete;
    cond_var &operator=(const cond_var &) = delete;

    void wait(mutex *mu) REQUIRES(mu) {
        std::unique_lock<std::mutex> hold(mu->mu_, std::adopt_lock);
        cv_.wait(hold);
        hold.release();
    }
    // False when `ms` passed without a signal (a spurious wake counts as one).
    bool wait_for_ms(mutex *mu, long ms) REQUIRES(mu) {
        std::unique_lock<std::mutex> hold(mu->mu_, std::adopt_lock);
        bool woken =
            cv_.wait_for(hold, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
        hold.release();
        return woken;
    }
    void signal() { cv_.notify_one(); }
    void signal_all() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

}  // namespace ab_server

#endif
