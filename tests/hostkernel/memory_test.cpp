// SPDX-License-Identifier: GPL-2.0
//
// User memory copies, kernel allocations with their failure plan, the
// kernel log and BUG().
#include "hk_test.h"

#include <stdarg.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/bug.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/uaccess.h>

namespace {

using MemoryTest = HkTest;

// copy_from_user/copy_to_user against one 16-byte region whose bytes
// 8..11 are protected.
TEST_F(MemoryTest, CopiesStopAtTheFirstByteTheyMayNotTouch)
{
	struct Case {
		const char *what;
		size_t off, n;
		bool readable, writable; // of bytes 8..11
		// Bytes left uncopied, which is what the copy functions return; 0 is full success. Ten
		// bytes from offset 10 of 16 copy 6 and leave 4.
		unsigned long left_from, left_to;
	};
	const std::vector<Case> cases = {
		{"inside", 0, 16, true, true, 0, 0},
		{"empty", 16, 0, true, true, 0, 0},
		{"runs off the end", 10, 10, true, true, 4, 4},
		{"starts at the end", 16, 3, true, true, 3, 3},
		{"no access in the middle", 4, 8, false, false, 4, 4},
		{"read-only middle", 4, 8, true, false, 0, 4},
		{"write-only middle", 4, 8, false, true, 4, 0},
		{"starts in the protected part", 9, 2, false, false, 2, 2},
	};
	for (const Case &c : cases) {
		auto *u = static_cast<uint8_t *>(hk::user_alloc(16));
		for (int i = 0; i < 16; i++)
			u[i] = (uint8_t)(0x10 + i);
		// For offset 4 and length 8, bytes 4..7 go through and the copy stops at byte 8, leaving
		// 4. Reading and writing are protected separately, hence two expected values in a case.
		hk::user_protect(u + 8, 4, c.readable, c.writable);

		uint8_t k[32];
		// The fill value marks untouched bytes: k[c.n] must still hold it, which shows that the
		// zeroing ends at the requested length.
		memset(k, 0xEE, sizeof(k));
		EXPECT_EQ(copy_from_user(k, u + c.off, c.n), c.left_from)
			<< c.what;
		size_t done = c.n - c.left_from;
		for (size_t i = 0; i < done; i++)
			EXPECT_EQ(k[i], 0x10 + c.off + i) << c.what;
		// What could not be copied reads as zero.
		for (size_t i = done; i < c.n; i++)
			EXPECT_EQ(k[i], 0) << c.what << " byte " << i;
		EXPECT_EQ(k[c.n], 0xEE) << c.what;

		uint8_t src[32];
		memset(src, 0xAB, sizeof(src));
		EXPECT_EQ(copy_to_user(u + c.off, src, c.n), c.left_to) << c.what;
		for (size_t i = 0; i < 16; i++) {
			bool written = i >= c.off && i < c.off + (c.n - c.left_to);
			// These are ordinary loads, made even from bytes 8..11 when they are marked
			// unreadable: the protection governs the kernel copies, not the test's own access.
			EXPECT_EQ(u[i], written ? 0xAB : 0x10 + i)
				<< c.what << " byte " << i;
		}
		hk::user_free(u);
	}
}

TEST_F(MemoryTest, RegionsAreExactAndZeroFilled)
{
	auto *a = static_cast<uint8_t *>(hk::user_alloc(5));
	auto *b = static_cast<uint8_t *>(hk::user_alloc(4096));
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(a[i], 0);
	std::vector<uint8_t> k(4096, 1);
	// Bytes past the fifth belong to no region, even on the same page.
	EXPECT_EQ(copy_to_user(a, k.data(), 8), 3u);
	// Starts at the region's last byte, so one byte fits and one is left.
	EXPECT_EQ(copy_to_user(b + 4095, k.data(), 2), 1u);
	EXPECT_EQ(copy_to_user(b, k.data(), 4096), 0u);
	EXPECT_EQ(b[4095], 1);
	hk::user_free(a);
	hk::user_free(b);
}

TEST_F(MemoryTest, OtherMemoryIsNotUserMemory)
{
	uint8_t local[4] = {1, 2, 3, 4};
	uint8_t k[4] = {9, 9, 9, 9};
	EXPECT_EQ(copy_from_user(k, local, 4), 4u);
	// A copy that fails entirely still zeroes its destination, so the 9s are gone.
	EXPECT_EQ(memcmp(k, "\0\0\0\0", 4), 0);
	EXPECT_EQ(copy_to_user(local, k, 4), 4u);
	// k is all zero by now, so a stray write would have turned this 1 into 0.
	EXPECT_EQ(local[0], 1);
	EXPECT_EQ(copy_from_user(k, nullptr, 4), 4u);
	// A freed region is gone.
	void *u = hk::user_alloc(4);
	hk::user_free(u);
	// u serves as an address to look up; no region contains it any more, so all 4 bytes are left.
	EXPECT_EQ(copy_to_user(u, k, 4), 4u);
}

TEST_F(MemoryTest, LentMemoryIsUserMemoryUntilItIsTakenBack)
{
	uint8_t local[8] = {};
	uint8_t k[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	ASSERT_TRUE(hk::user_lend(local, 4));
	EXPECT_EQ(copy_to_user(local, k, 8), 4u); // exactly the lent bytes
	EXPECT_EQ(memcmp(local, "\1\2\3\4\0\0\0\0", 8), 0);
	// No region twice, nothing that overlaps another, nothing empty.
	EXPECT_FALSE(hk::user_lend(local, 4));
	// Bytes 3 and 4 overlap the lent bytes 0..3 by one, which is enough to refuse.
	EXPECT_FALSE(hk::user_lend(local + 3, 2));
	EXPECT_FALSE(hk::user_lend(local + 4, 0));
	auto *u = static_cast<uint8_t *>(hk::user_alloc(16));
	EXPECT_FALSE(hk::user_lend(u + 8, 4));
	hk::user_free(u);
	ASSERT_TRUE(hk::user_lend(local + 4, 4)); // right after the first
	// Both loans must end before local goes out of scope, or stack bytes would stay registered as
	// user memory.
	hk::user_unlend(local + 4);
	hk::user_unlend(local);
	EXPECT_EQ(copy_to_user(local, k, 4), 4u);
	EXPECT_DEATH(hk::user_unlend(local), "not lent memory");
}

TEST_F(MemoryTest, LengthsAboveIntMaxAreRefusedWithoutCopying)
{
	auto *u = static_cast<uint8_t *>(hk::user_alloc(16));
	uint8_t k[16];
	memset(k, 0x77, sizeof(k));
	// 0x80000000 is INT_MAX + 1, the smallest length refused. The usual zeroing of the uncopied
	// rest is skipped as well; here it would run far past the 16 bytes of k.
	EXPECT_EQ(copy_from_user(k, u, 0x80000000ul), 0x80000000ul);
	EXPECT_EQ(k[0], 0x77); // refused before anything is touched
	EXPECT_EQ(copy_to_user(u, k, 0xFFFFFFFFul), 0xFFFFFFFFul);
	EXPECT_EQ(u[0], 0);
	hk::user_free(u);
}

TEST_F(MemoryTest, FailurePlanSkipsThenFailsEachKindOfAllocation)
{
	size_t base = hk::live_allocations();
	// Lets two allocations through, then fails two. One count runs across kmalloc and vmalloc: a
	// and b succeed, the next kmalloc and vmalloc return null, and the fifth allocation works
	// again.
	hk::fail_allocations(2, 2);
	void *a = kmalloc(10, GFP_KERNEL);
	void *b = vmalloc(10);
	EXPECT_NE(a, nullptr);
	EXPECT_NE(b, nullptr);
	EXPECT_EQ(kmalloc(10, GFP_ATOMIC), nullptr);
	EXPECT_EQ(vmalloc(10), nullptr);
	void *c = kzalloc(10, GFP_KERNEL);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(memcmp(c, "\0\0\0\0\0\0\0\0\0\0", 10), 0);
	// Only the three successful allocations count as live.
	EXPECT_EQ(hk::live_allocations(), base + 3);
	kfree(a);
	vfree(b);
	kfree(c);
	kfree(nullptr);
	vfree(nullptr);
	EXPECT_EQ(hk::live_allocations(), base);
}

TEST_F(MemoryTest, ZeroSizedKmallocIsNotAnAllocation)
{
	size_t base = hk::live_allocations();
	void *p = kmalloc(0, GFP_KERNEL);
	// A marker that is neither null nor usable memory: a null check does not take it for a
	// failure, and kfree accepts it.
	EXPECT_EQ(p, ZERO_SIZE_PTR);
	EXPECT_EQ(hk::live_allocations(), base);
	kfree(p);
	EXPECT_EQ(vmalloc(0), nullptr);
}

TEST_F(MemoryTest, BadFreesAreReported)
{
	int local;
	EXPECT_DEATH(kfree(&local), "not a live kmalloc block");
	void *v = vmalloc(8);
	EXPECT_DEATH(kfree(v), "came from vmalloc, not kmalloc");
	// The wrong kfree ran only in the death test's child, so v is still live here and must be
	// freed.
	vfree(v);
	void *k = kmalloc(8, GFP_KERNEL);
	kfree(k);
	// A block freed earlier gets a different report from an address that never was a block, so
	// freed blocks have to be remembered.
	EXPECT_DEATH(kfree(k), "double free");
}

TEST_F(MemoryTest, LogRecordsLevelsAndTexts)
{
	struct Case {
		const char *fmt;
		int level;
		const char *text;
	};
	// A level prefix is KERN_SOH and one more character. It is cut from the text and becomes the
	// level, with -1 where none was given; KERN_SOH before any other character stays in the text.
	const std::vector<Case> cases = {
		{KERN_EMERG "e\n", 0, "e\n"},
		{KERN_WARNING "w %d\n", 4, "w 7\n"},
		{KERN_INFO "i %d", 6, "i 7"},
		{KERN_DEBUG "d\n", 7, "d\n"},
		{"plain %d\n", -1, "plain 7\n"},
		{KERN_DEFAULT "default\n", -1, "default\n"},
		{KERN_CONT "cont\n", -1, "cont\n"},
		{KERN_SOH "x not a level\n", -1, KERN_SOH "x not a level\n"},
	};
	hk::take_log();
	for (const Case &c : cases)
		printk(c.fmt, 7);
	std::vector<hk::LogLine> log = hk::take_log();
	ASSERT_EQ(log.size(), cases.size());
	for (size_t i = 0; i < cases.size(); i++) {
		EXPECT_EQ(log[i].level, cases[i].level) << i;
		EXPECT_EQ(log[i].text, cases[i].text) << i;
	}
	// take_log empties the log as it returns it, which is also why the call before the loop gives
	// a clean start.
	EXPECT_TRUE(hk::take_log().empty());
}

int call_vprintk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

TEST_F(MemoryTest, LinesWithoutLineEndStayEntriesOfTheirOwn)
{
	hk::take_log();
	pr_warn("registered hook on netns%d. Init had netns%d", 1, 2);
	pr_info("next\n");
	// The result counts neither the level prefix nor the final newline: "abc" gives 3, though the
	// logged text keeps its newline.
	EXPECT_EQ(call_vprintk(KERN_ERR "%s\n", "abc"), 3);
	std::vector<hk::LogLine> log = hk::take_log();
	ASSERT_EQ(log.size(), 3u);
	EXPECT_EQ(log[0].text, "registered hook on netns1. Init had netns2");
	EXPECT_EQ(log[0].level, 4);
	EXPECT_EQ(log[1].text, "next\n");
	EXPECT_EQ(log[2].level, 3);
	EXPECT_EQ(log[2].text, "abc\n");
}

TEST_F(MemoryTest, BugLogsItsLocationAndStops)
{
	auto bug = [] { BUG(); };
	auto bug_on = [] { BUG_ON(1 + 1 == 2); };
	EXPECT_DEATH(bug(), "kernel BUG at tests/hostkernel/memory_test.cpp:[0-9]+!");
	EXPECT_DEATH(bug_on(), "kernel BUG at .*memory_test.cpp");
	// A false condition must fall through; getting past this line is the check.
	BUG_ON(false);
}

TEST_F(MemoryTest, WarnOnLogsAWarningAndGoesOn)
{
	hk::take_log();
	// WARN_ON yields its condition so that callers can branch on it. Only the true one logs, so
	// two calls leave one line.
	EXPECT_TRUE(WARN_ON(3 > 2));
	EXPECT_FALSE(WARN_ON(false));
	std::vector<hk::LogLine> log = hk::take_log();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].level, 4);
	EXPECT_NE(log[0].text.find("WARNING: CPU: "), std::string::npos);
	EXPECT_NE(log[0].text.find("memory_test.cpp"), std::string::npos);
}

} // namespace
