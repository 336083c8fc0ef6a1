#pragma once
// The threading contract, written where the code is so that clang's
// thread-safety analysis (-Wthread-safety, an error in the clang build)
// checks it: which mutex guards a member, which mutex a function needs held
// or must not hold. Other compilers see nothing. The names follow the
// attribute vocabulary most C++ code bases use for this analysis.

#if defined(__clang__)
#define KELVRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELVRA_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define LOCKABLE KELVRA_THREAD_ANNOTATION(capability("mutex"))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_LOCKABLE KELVRA_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with the named mutex held.
#define GUARDED_BY(x) KELVRA_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is used only with the named mutex held.
#define PT_GUARDED_BY(x) KELVRA_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the named mutexes for the call.
#define EXCLUSIVE_LOCKS_REQUIRED(...) KELVRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the named mutexes: the function takes them.
#define LOCKS_EXCLUDED(...) KELVRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes the mutex (or the object itself when none is named)
// and returns with it held.
#define EXCLUSIVE_LOCK_FUNCTION(...) KELVRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function takes the mutex when it returns `result`.
#define EXCLUSIVE_TRYLOCK_FUNCTION(...) \
    KELVRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function lets the mutex go.
#define UNLOCK_FUNCTION(...) KELVRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function returns the named mutex (an accessor).
#define LOCK_RETURNED(x) KELVRA_THREAD_ANNOTATION(lock_returned(x))
// Tells the analysis the mutex is held here, where it cannot see the take.
#define ASSERT_EXCLUSIVE_LOCK(...) KELVRA_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))

// The analysis is off for the function, which it cannot follow (a lock held
// on purpose past its end); why, and what holds instead, is said beside it.
#define NO_THREAD_SAFETY_ANALYSIS KELVRA_THREAD_ANNOTATION(no_thread_safety_analysis)
