// The lock rules, written where the compiler can check them: which lock guards which data,
// which function needs a lock held, takes it or gives it back. clang's thread-safety analysis
// (-Wthread-safety, which the VORKEL_THREAD_SAFETY build turns into errors) reads them; on a
// compiler without the analysis (g++) they expand to nothing and cost nothing.
//
// The standard library's own locks carry no such attributes (libstdc++), so the collector
// locks through the annotated types of base/mutex.h and collector/spin_lock.h.
#ifndef VORKEL_BASE_THREAD_ANNOTATIONS_H_
#define VORKEL_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VORKEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORKEL_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks ("mutex", "spin lock"...).
#define CAPABILITY(x) VORKEL_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from their construction to their destruction.
#define SCOPED_CAPABILITY VORKEL_THREAD_ANNOTATION(scoped_lockable)
// Data read and written only with the lock held.
#define GUARDED_BY(x) VORKEL_THREAD_ANNOTATION(guarded_by(x))
// The data a pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) VORKEL_THREAD_ANNOTATION(pt_guarded_by(x))
// Locks taken in this order only.
#define ACQUIRED_BEFORE(...) VORKEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VORKEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock, and still holds it when the function returns.
#define REQUIRES(...) VORKEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VORKEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the lock and returns holding it.
#define ACQUIRE(...) VORKEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VORKEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function gives back a lock its caller held.
#define RELEASE(...) VORKEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VORKEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns the value given first.
#define TRY_ACQUIRE(...) VORKEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock: the function takes it itself.
#define EXCLUDES(...) VORKEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns the lock named.
#define RETURN_CAPABILITY(x) VORKEL_THREAD_ANNOTATION(lock_returned(x))
// The function checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) VORKEL_THREAD_ANNOTATION(assert_capability(x))
// A function whose locking the analysis cannot follow (a lock taken in one call and given
// back in another, a lock polled for). Each use says why, in one line.
#define NO_THREAD_SAFETY_ANALYSIS VORKEL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VORKEL_BASE_THREAD_ANNOTATIONS_H_
