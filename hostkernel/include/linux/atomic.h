/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: atomic counters and compare-and-exchange. */
#ifndef _HK_LINUX_ATOMIC_H
#define _HK_LINUX_ATOMIC_H

#include <linux/types.h>
#include <linux/compiler.h>
#include <asm/barrier.h>

/* Provides atomic operations in two forms: macros for plain scalar variables, and inline functions
   for the three counter types, all generated from one macro body. Both rest on the compiler's
   __atomic builtins. In the counter functions, plain reads, sets, adds and subtracts are relaxed
   and order nothing else, while those that modify the counter and return a result are sequentially
   consistent unless their name ends in _acquire or _release. The conditional adds are a loop over
   _read and _try_cmpxchg, so they take no lock. */
#define ATOMIC_INIT(i)                                                         \
	{                                                                      \
		(i)                                                            \
	}
/* A single value in braces initialises the first member whatever its width, so the wider types
   reuse the same macro. */
#define ATOMIC64_INIT(i) ATOMIC_INIT(i)
#define ATOMIC_LONG_INIT(i) ATOMIC_INIT(i)

/*
 * Plain lvalues of 1, 2, 4 or 8 bytes.  Each returns the value found
 * before the operation; the store happens only when it equalled old.
 */
#define __hk_cmpxchg(ptr, o, n, success, failure)                              \
	({                                                                     \
		__hk_assert_atomic_size(*(ptr));                               \
		__typeof__(*(ptr)) __hk_old = (o);                             \
		__atomic_compare_exchange_n((ptr), &__hk_old, (n), 0,          \
					    (success), (failure));             \
		__hk_old;                                                      \
	})
/* The builtin overwrites __hk_old with the current value when the comparison fails and leaves it
   alone when it succeeds, so the result is the value found in both cases. With 5 in memory,
   cmpxchg(ptr, 5, 9) stores 9 and returns 5; with 7 there, it stores nothing and returns 7.
   Callers detect success by comparing the result with old. The 0 argument asks for the strong
   form: a weak one may fail spuriously and return old without having stored. */
#define cmpxchg(ptr, o, n)                                                     \
	__hk_cmpxchg(ptr, o, n, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
/* Suits taking a lock: later accesses cannot move ahead of a successful exchange. Failure is
   acquire as well, so a caller that loses still sees the writes released along with the value it
   found. */
#define cmpxchg_acquire(ptr, o, n)                                             \
	__hk_cmpxchg(ptr, o, n, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)
/* Suits dropping a lock: earlier accesses stay before the store. The failure order is relaxed
   because a failed exchange is only a load, and release is not a valid order for a load. */
#define cmpxchg_release(ptr, o, n)                                             \
	__hk_cmpxchg(ptr, o, n, __ATOMIC_RELEASE, __ATOMIC_RELAXED)
/* Atomic on this one object but gives no ordering for other memory, so callers that publish data
   need a separate barrier. */
#define cmpxchg_relaxed(ptr, o, n)                                             \
	__hk_cmpxchg(ptr, o, n, __ATOMIC_RELAXED, __ATOMIC_RELAXED)
/* Stores unconditionally and returns the previous value, so of several threads swapping in the
   same marker, just one gets the old content. The statement expression lets the size assertion
   come before the value. */
#define xchg(ptr, v)                                                           \
	({                                                                     \
		__hk_assert_atomic_size(*(ptr));                               \
		__atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST);             \
	})
/* Pairs with a release store to the same object: a caller that gets the released value back also
   sees the writes made before that store. */
#define xchg_acquire(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_ACQUIRE)
/* Earlier writes become visible to a thread that acquires the new value, but the old value
   returned here gives the caller no acquire ordering. */
#define xchg_release(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_RELEASE)

/* atomic_t, atomic64_t and atomic_long_t share one set of definitions. */
#define __HK_ATOMIC_OPS(pfx, atype, ctype)                                     \
	static inline ctype pfx##_read(const atype *v)                         \
	{                                                                      \
		return __atomic_load_n(&v->counter, __ATOMIC_RELAXED);         \
	}                                                                      \
	static inline ctype pfx##_read_acquire(const atype *v)                 \
	{                                                                      \
		return __atomic_load_n(&v->counter, __ATOMIC_ACQUIRE);         \
	}                                                                      \
	static inline void pfx##_set(atype *v, ctype i)                        \
	{                                                                      \
		__atomic_store_n(&v->counter, i, __ATOMIC_RELAXED);            \
	}                                                                      \
	static inline void pfx##_set_release(atype *v, ctype i)                \
	{                                                                      \
		__atomic_store_n(&v->counter, i, __ATOMIC_RELEASE);            \
	}                                                                      \
	static inline void pfx##_add(ctype i, atype *v)                        \
	{                                                                      \
		__atomic_add_fetch(&v->counter, i, __ATOMIC_RELAXED);          \
	}                                                                      \
	static inline void pfx##_sub(ctype i, atype *v)                        \
	{                                                                      \
		__atomic_sub_fetch(&v->counter, i, __ATOMIC_RELAXED);          \
	}                                                                      \
	static inline void pfx##_inc(atype *v)                                 \
	{                                                                      \
		pfx##_add(1, v);                                               \
	}                                                                      \
	static inline void pfx##_dec(atype *v)                                 \
	{                                                                      \
		pfx##_sub(1, v);                                               \
	}                                                                      \
	static inline ctype pfx##_add_return(ctype i, atype *v)                \
	{                                                                      \
		return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);   \
	}                                                                      \
	static inline ctype pfx##_sub_return(ctype i, atype *v)                \
	{                                                                      \
		return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);   \
	}                                                                      \
	static inline ctype pfx##_inc_return(atype *v)                         \
	{                                                                      \
		return pfx##_add_return(1, v);                                 \
	}                                                                      \
	static inline ctype pfx##_dec_return(atype *v)                         \
	{                                                                      \
		return pfx##_sub_return(1, v);                                 \
	}                                                                      \
	static inline ctype pfx##_fetch_add(ctype i, atype *v)                 \
	{                                                                      \
		return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST);   \
	}                                                                      \
	static inline ctype pfx##_fetch_sub(ctype i, atype *v)                 \
	{                                                                      \
		return __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST);   \
	}                                                                      \
	static inline int pfx##_inc_and_test(atype *v)                         \
	{                                                                      \
		return pfx##_inc_return(v) == 0;                               \
	}                                                                      \
	static inline int pfx##_dec_and_test(atype *v)                         \
	{                                                                      \
		return pfx##_dec_return(v) == 0;                               \
	}                                                                      \
	static inline ctype pfx##_cmpxchg(atype *v, ctype old, ctype new_)     \
	{                                                                      \
		__atomic_compare_exchange_n(&v->counter, &old, new_, 0,        \
					    __ATOMIC_SEQ_CST,                  \
					    __ATOMIC_SEQ_CST);                 \
		return old;                                                    \
	}                                                                      \
	static inline ctype pfx##_cmpxchg_acquire(atype *v, ctype old,         \
						  ctype new_)                  \
	{                                                                      \
		__atomic_compare_exchange_n(&v->counter, &old, new_, 0,        \
					    __ATOMIC_ACQUIRE,                  \
					    __ATOMIC_ACQUIRE);                 \
		return old;                                                    \
	}                                                                      \
	static inline ctype pfx##_cmpxchg_release(atype *v, ctype old,         \
						  ctype new_)                  \
	{                                                                      \
		__atomic_compare_exchange_n(&v->counter, &old, new_, 0,        \
					    __ATOMIC_RELEASE,                  \
					    __ATOMIC_RELAXED);                 \
		return old;                                                    \
	}                                                                      \
	static inline bool pfx##_try_cmpxchg(atype *v, ctype *old, ctype new_) \
	{                                                                      \
		return __atomic_compare_exchange_n(&v->counter, old, new_, 0,  \
						   __ATOMIC_SEQ_CST,           \
						   __ATOMIC_SEQ_CST);          \
	}                                                                      \
	static inline ctype pfx##_xchg(atype *v, ctype i)                      \
	{                                                                      \
		return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST);  \
	}                                                                      \
	static inline ctype pfx##_fetch_add_unless(atype *v, ctype a, ctype u) \
	{                                                                      \
		ctype c = pfx##_read(v);                                       \
		while (c != u && !pfx##_try_cmpxchg(v, &c, c + a))             \
			;                                                      \
		return c;                                                      \
	}                                                                      \
	static inline bool pfx##_add_unless(atype *v, ctype a, ctype u)        \
	{                                                                      \
		return pfx##_fetch_add_unless(v, a, u) != u;                   \
	}                                                                      \
	static inline bool pfx##_inc_not_zero(atype *v)                        \
	{                                                                      \
		return pfx##_add_unless(v, 1, 0);                              \
	}

/* From 3, _add_return(2) gives 5 but _fetch_add(2) gives 3. _dec_and_test is true just for the
   call that reaches 0, so one holder does the final cleanup. _cmpxchg returns its by-value old,
   which the builtin refreshes on failure. _try_cmpxchg refreshes the caller's *old instead, so
   _fetch_add_unless can retry without another read. That loop stops on u without storing:
   _inc_not_zero returns false and leaves 0 alone, while from 2 it stores 3 and returns true. */
__HK_ATOMIC_OPS(atomic, atomic_t, int)
__HK_ATOMIC_OPS(atomic64, atomic64_t, s64)
__HK_ATOMIC_OPS(atomic_long, atomic_long_t, long)

#endif /* _HK_LINUX_ATOMIC_H */
