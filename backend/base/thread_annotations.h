// Lock rules the compiler checks: clang's thread-safety analysis reads these
// attributes (-Wthread-safety); other compilers see nothing.
//
// A member written `T x GUARDED_BY(mu_);` may be touched only while `mu_` is
// held; a function declared `void F() REQUIRES(mu_);` is called with it held,
// and `EXCLUDES(mu_)` without. The capability itself is base::Mutex
// (base/mutex.h): std::mutex carries no annotations, so rules stated against
// one are not checked.
#pragma once

#if defined(__clang__)
#define GUARD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define GUARD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) GUARD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY GUARD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) GUARD_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) GUARD_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) GUARD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) GUARD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) GUARD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) GUARD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) GUARD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) GUARD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) GUARD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) GUARD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) GUARD_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) GUARD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) GUARD_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) GUARD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) GUARD_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) GUARD_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) GUARD_THREAD_ANNOTATION(lock_returned(x))
// For the rare function whose locking the analysis cannot follow; say why
// beside every use.
#define NO_THREAD_SAFETY_ANALYSIS GUARD_THREAD_ANNOTATION(no_thread_safety_analysis)
