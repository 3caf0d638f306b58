// SPDX-License-Identifier: MIT
// Makes Qt Core's synchronisation visible to ThreadSanitizer (linked into the stress test of TSan
// builds only). Qt Core is not built with ThreadSanitizer, which gives two kinds of false reports:
//
// 1. QMutexLocker calls QMutex::lock() and unlock() in libQt5Core, whose futex-based locking TSan
//    cannot see: every access guarded by a QMutex would be reported as a race, and no lock-order
//    inversion would be noticed. The definitions below take the place of Qt's for this executable
//    (the executable's own definition wins over the shared library's), tell TSan about each lock
//    and unlock with its mutex annotations, and call Qt's own implementation for the locking.
//    Recursive mutexes (Qt-internal) are passed through.
// 2. Implicitly shared QString/QByteArray data is released inside libQt5Core after a reference
//    count drop TSan cannot see, so a free there looks unordered with the last use in another
//    thread. The default suppressions ignore the memory interceptors (free, memcpy) called from
//    inside libQt5Core; every access made by the driver's and the test's own code is still checked.
#include <QMutex>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <typename Fn>
Fn realQtFunction(const char* mangledName) {
    void* f = dlsym(RTLD_NEXT, mangledName);
    if (!f) {
        std::fprintf(stderr, "tsan_qmutex: %s not found in Qt Core\n", mangledName);
        std::abort();
    }
    return reinterpret_cast<Fn>(f);
}

using LockFn = void (*)(QMutex*);
using TryLockFn = bool (*)(QMutex*, int);

LockFn realLock() {
    static const LockFn f = realQtFunction<LockFn>("_ZN6QMutex4lockEv");
    return f;
}
LockFn realUnlock() {
    static const LockFn f = realQtFunction<LockFn>("_ZN6QMutex6unlockEv");
    return f;
}
TryLockFn realTryLock() {
    static const TryLockFn f = realQtFunction<TryLockFn>("_ZN6QMutex7tryLockEi");
    return f;
}

}  // namespace

extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libQt5Core.so.5\n"; }

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT {
    if (isRecursive()) return realLock()(this);
    __tsan_mutex_pre_lock(this, 0);
    realLock()(this);
    __tsan_mutex_post_lock(this, 0, 0);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT {
    if (isRecursive()) return realTryLock()(this, timeout);
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
    const bool locked = realTryLock()(this, timeout);
    __tsan_mutex_post_lock(this,
                           __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    return locked;
}

void QMutex::unlock() noexcept {
    if (isRecursive()) return realUnlock()(this);
    __tsan_mutex_pre_unlock(this, 0);
    realUnlock()(this);
    __tsan_mutex_post_unlock(this, 0);
}
