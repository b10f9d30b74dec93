// Clang's thread-safety annotations: which lock guards a member, which a function needs,
// takes or gives back. A clang build with -Wthread-safety checks them; other compilers see
// nothing. Use them through base::Mutex (mutex.h): std::mutex carries no annotations.
#pragma once

#if defined(__clang__)
#define QZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QZ_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) QZ_THREAD_ANNOTATION(capability(x))
// A type whose object holds a lock for its lifetime.
#define SCOPED_CAPABILITY QZ_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the lock held.
#define GUARDED_BY(x) QZ_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) QZ_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the lock(s) on entry and still holds them on return.
#define REQUIRES(...) QZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define EXCLUDES(...) QZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock(s) and returns holding them.
#define ACQUIRE(...) QZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function gives the lock(s) back.
#define RELEASE(...) QZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns true.
#define TRY_ACQUIRE(...) QZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) QZ_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock `x`.
#define RETURN_CAPABILITY(x) QZ_THREAD_ANNOTATION(lock_returned(x))
// The analysis does not look into the function (say in a comment why that is sound).
#define NO_THREAD_SAFETY_ANALYSIS QZ_THREAD_ANNOTATION(no_thread_safety_analysis)
