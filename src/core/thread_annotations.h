// Clang thread-safety annotations. They document which lock guards which field and
// which lock a function needs; clang checks them (-Wthread-safety), g++ ignores them.
#pragma once

#if defined(__clang__)
// The argument goes in unquoted, so a call-like attribute such as guarded_by(mu_) passes through
// whole.
#define HALCYRA_TSA(x) __attribute__((x))
#else
// Expands to nothing, leaving a plain declaration for other compilers.
#define HALCYRA_TSA(x)
#endif

#define CAPABILITY(x) HALCYRA_TSA(capability(x))
#define SCOPED_CAPABILITY HALCYRA_TSA(scoped_lockable)
#define GUARDED_BY(x) HALCYRA_TSA(guarded_by(x))
// Guards the data a pointer refers to; GUARDED_BY guards the pointer itself.
#define PT_GUARDED_BY(x) HALCYRA_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) HALCYRA_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) HALCYRA_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) HALCYRA_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HALCYRA_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) HALCYRA_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HALCYRA_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) HALCYRA_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HALCYRA_TSA(release_shared_capability(__VA_ARGS__))
// Releases a capability whether it was held exclusively or shared.
#define RELEASE_GENERIC(...) HALCYRA_TSA(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) HALCYRA_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) HALCYRA_TSA(lock_returned(x))
// Turns the check off inside one function body, for code whose locking clang cannot follow, such
// as a condition variable's predicate.
#define NO_THREAD_SAFETY_ANALYSIS HALCYRA_TSA(no_thread_safety_analysis)
