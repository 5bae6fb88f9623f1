/* SPDX-License-Identifier: GPL-2.0 */
/* hostkernel: circular doubly linked lists. */
#ifndef _HK_LINUX_LIST_H
#define _HK_LINUX_LIST_H

#include <linux/types.h>
#include <linux/stddef.h>
#include <linux/compiler.h>
#include <linux/kernel.h>

/* Rings of struct list_head nodes embedded in the listed objects, closed by a head that belongs to
   no object. An empty head points to itself both ways, so linking and unlinking need no null
   tests. Insertions go through __list_add and removals through __list_del, and callers must
   serialise changes themselves. The entry macros turn a node back into its object with
   container_of. */
#define LIST_HEAD_INIT(name)                                                   \
	{                                                                      \
		&(name), &(name)                                               \
	}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

/*
 * ->next may be read without the list's lock (list_empty, e.g. through
 * waitqueue_active): it is written and read as a relaxed atomic.
 */
static inline void INIT_LIST_HEAD(struct list_head *list)
{
	__atomic_store_n(&list->next, list, __ATOMIC_RELAXED);
	list->prev = list;
}

static inline void __list_add(struct list_head *entry, struct list_head *prev,
			      struct list_head *next)
{
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	/* Relaxed order is enough for an emptiness test, which only compares the pointer; it does not
	   let an unlocked reader follow it into the entry. */
	__atomic_store_n(&prev->next, entry, __ATOMIC_RELAXED);
}

static inline void list_add(struct list_head *entry, struct list_head *head)
{
	/* The entry becomes the first element, so repeated calls build a stack. */
	__list_add(entry, head, head->next);
}

static inline void list_add_tail(struct list_head *entry,
				 struct list_head *head)
{
	/* head->prev is the last element, so the entry goes to the end and the list works as a queue. */
	__list_add(entry, head->prev, head);
}

/* Joins the two neighbours; the removed entry's own pointers still have their old values, which
   its callers then deal with. */
static inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	__atomic_store_n(&prev->next, next, __ATOMIC_RELAXED);
}

#define LIST_POISON1 ((struct list_head *)0x100)
#define LIST_POISON2 ((struct list_head *)0x122)

static inline void list_del(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	/* Poison instead of null makes a later use of the stale links stand out. The entry must be
	   initialised or added again before list_empty or list_del is used on it. */
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

static inline void list_del_init(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	/* A self-linked entry tests as empty, and deleting it again only rewrites its own pointers. */
	INIT_LIST_HEAD(entry);
}

static inline void list_move_tail(struct list_head *list,
				  struct list_head *head)
{
	/* Unlinking first also works when the entry is already on this list, even as its only element. */
	__list_del(list->prev, list->next);
	list_add_tail(list, head);
}

static inline int list_empty(const struct list_head *head)
{
	return __atomic_load_n(&head->next, __ATOMIC_RELAXED) == head;
}

static inline int list_empty_careful(const struct list_head *head)
{
	struct list_head *next = head->next;
	/* Both links must point at the head, so a half-finished change seen in one of them does not
	   count as empty. */
	return (next == head) && (next == head->prev);
}

static inline int list_is_last(const struct list_head *list,
			       const struct list_head *head)
{
	return list->next == head;
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
/* The list must not be empty, or the result is computed from the head itself;
   list_first_entry_or_null covers that case. */
#define list_first_entry(ptr, type, member)                                    \
	list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member)                            \
	(!list_empty(ptr) ? list_first_entry(ptr, type, member) : NULL)
#define list_next_entry(pos, member)                                           \
	list_entry((pos)->member.next, __typeof__(*(pos)), member)

#define list_for_each(pos, head)                                               \
	for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head)                                       \
	for (pos = (head)->next, n = pos->next; pos != (head);                 \
	     pos = n, n = pos->next)
/* The loop ends when the member address equals the head, so after a full pass pos is not a real
   element and must not be used as one. */
#define list_for_each_entry(pos, head, member)                                 \
	for (pos = list_first_entry(head, __typeof__(*pos), member);           \
	     &pos->member != (head); pos = list_next_entry(pos, member))
/* n is fetched before the body runs, so the body may remove or free pos, but not n if the loop
   goes on. */
#define list_for_each_entry_safe(pos, n, head, member)                         \
	for (pos = list_first_entry(head, __typeof__(*pos), member),           \
	    n = list_next_entry(pos, member);                                  \
	     &pos->member != (head); pos = n, n = list_next_entry(n, member))

#endif /* _HK_LINUX_LIST_H */
