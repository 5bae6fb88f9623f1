/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: address-space and section annotations (no effect here). */
#ifndef _HK_LINUX_COMPILER_TYPES_H
#define _HK_LINUX_COMPILER_TYPES_H

#define __user
#define __kernel
#define __iomem
#define __percpu
#define __rcu
/* Defines the annotations that kernel code puts on declarations. Address-space, init-section and
   lock markers expand to nothing, so the compiler does not check them. The others become GCC-style
   attributes that do affect warnings, layout or code generation. */
#define __must_check __attribute__((__warn_unused_result__))
#define __init
#define __exit
#define __initdata
#define __exitdata
#define __cold __attribute__((__cold__))
#define __used __attribute__((__used__))
#define __maybe_unused __attribute__((__unused__))
#define __always_unused __attribute__((__unused__))
#define __always_inline __inline __attribute__ ((__always_inline__))
#define noinline __attribute__((__noinline__))
#define __noreturn __attribute__((__noreturn__))
#define __packed __attribute__((__packed__))
#define __aligned(x) __attribute__((__aligned__(x)))
#define __printf(a, b) __attribute__((__format__(printf, a, b)))
#define __section(s) __attribute__((__section__(s)))
#define __weak __attribute__((__weak__))
#define __pure __attribute__((__pure__))
#define notrace
#define asmlinkage
#define __lockfunc
#define __acquires(x)
#define __releases(x)
#define __must_hold(x)
/* Starts the object on a 64-byte boundary, so it does not share its first line with whatever
   precedes it. */
#define __cacheline_aligned __attribute__((__aligned__(64)))
#define ____cacheline_aligned __attribute__((__aligned__(64)))
#define ____cacheline_aligned_in_smp __attribute__((__aligned__(64)))
#define __read_mostly
#ifndef __cplusplus
/* Left out of C++, where the macro would rewrite the standard [[fallthrough]] attribute. */
#define fallthrough __attribute__((__fallthrough__))
#endif

#endif /* _HK_LINUX_COMPILER_TYPES_H */
