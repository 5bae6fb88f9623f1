/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _HK_LINUX_RCUPDATE_H
#define _HK_LINUX_RCUPDATE_H

#include <linux/types.h>
#include <linux/compiler.h>
#include <asm/barrier.h>

/* Gives readers and writers of shared pointers the RCU calls. The _bh reader macros run the same
   functions as the plain ones. The release store in rcu_assign_pointer pairs with the consume load
   in rcu_dereference, so an object must be filled in before it is published. */
HK_EXTERN_C_BEGIN
void __rcu_read_lock(void);
void __rcu_read_unlock(void);
void synchronize_rcu(void);
void synchronize_net(void);
HK_EXTERN_C_END

#define rcu_read_lock() __rcu_read_lock()
#define rcu_read_unlock() __rcu_read_unlock()
#define rcu_read_lock_bh() __rcu_read_lock()
#define rcu_read_unlock_bh() __rcu_read_unlock()
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference_protected(p, c) (p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) ((p) = (v))

#endif /* _HK_LINUX_RCUPDATE_H */
