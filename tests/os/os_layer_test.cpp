// The OS layer's contract: clock, tagged allocation by size and context,
// release, spin locks with their saved interrupt state, wake-ups, thread
// ids and printing.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hostkernel/harness.h"
#include "os_test_helpers.h"
#include "qel_filter.h"
#include "qel_os.h"
#include "slot_fixture.h"

namespace {

class OsLayer : public ::testing::Test {
protected:
	void TearDown() override { hk::reset(); }
};

// ---- Clock ---------------------------------------------------------------

TEST_F(OsLayer, TicksAreWallClockMicrosecondsAtOneMegahertz)
{
	EXPECT_EQ(OsGetFrequency(), 1000000u);

	// Slack for the real time that passes between setting and reading.
	constexpr uint64_t kSlack = 200000;
	hk::set_real_time(12, 345678901);
	const uint64_t t = OsGetTickCount();
	EXPECT_GE(t, 12345678u);
	EXPECT_LT(t, 12345678u + kSlack);

	// The clock is followed when it steps backwards, too.
	hk::set_real_time(3, 0);
	const uint64_t back = OsGetTickCount();
	EXPECT_GE(back, 3000000u);
	EXPECT_LT(back, 3000000u + kSlack);

	// Far past 2^32 microseconds: no 32-bit truncation anywhere.
	hk::set_real_time(1700000000, 999999999);
	const uint64_t big = OsGetTickCount();
	EXPECT_GE(big, 1700000000999999ull);
	EXPECT_LT(big, 1700000000999999ull + kSlack);
}

// ---- Allocation ----------------------------------------------------------

enum class Ctx { Process, Softirq };
enum class Got { None, Kmalloc, Vmalloc };

const char *name(Got g)
{
	return g == Got::None ? "none" : g == Got::Kmalloc ? "kmalloc" : "vmalloc";
}

Got tag_of(const void *p)
{
	if (!p)
		return Got::None;
	uint64_t tag;
	std::memcpy(&tag, static_cast<const uint8_t *>(p) - 8, 8);
	if (tag == OS_TAG_KMALLOC)
		return Got::Kmalloc;
	if (tag == OS_TAG_VMALLOC)
		return Got::Vmalloc;
	ADD_FAILURE() << "block without either tag: " << std::hex << tag;
	return Got::None;
}

void *malloc_in(Ctx ctx, uint64_t size)
{
	if (ctx == Ctx::Softirq) {
		hk::SoftirqScope s;
		return OsMalloc(size);
	}
	return OsMalloc(size);
}

// A probe in process context after the case: with one planned failure
// still pending the probe's kmalloc fails and it gets vmalloc; with none
// pending it gets kmalloc.  That shows how many allocator calls the case
// made.
Got probe()
{
	void *p = OsMalloc(16);
	const Got g = tag_of(p);
	OsFree(p);
	return g;
}

struct MallocCase {
	const char *what;
	uint64_t size;
	Ctx ctx;
	unsigned planned_failures; // allocator calls that fail, from now on
	Got expect;
	Got probe_after; // reveals the allocator calls the case made
};

TEST_F(OsLayer, MallocOutcomeBySizeAndContext)
{
	const MallocCase cases[] = {
		{"0 bytes: no call", 0, Ctx::Process, 1, Got::None, Got::Vmalloc},
		{"0 bytes in softirq: no call", 0, Ctx::Softirq, 1, Got::None, Got::Vmalloc},
		{"131064 bytes: kmalloc", 131064, Ctx::Process, 0, Got::Kmalloc, Got::Kmalloc},
		{"131065 bytes: vmalloc", 131065, Ctx::Process, 0, Got::Vmalloc, Got::Kmalloc},
		{"131065 bytes: vmalloc only, no kmalloc first", 131065, Ctx::Process, 1,
		 Got::None, Got::Kmalloc},
		{"kmalloc fails in process context: vmalloc", 1000, Ctx::Process, 1,
		 Got::Vmalloc, Got::Kmalloc},
		{"kmalloc and vmalloc fail: none", 1000, Ctx::Process, 2, Got::None,
		 Got::Kmalloc},
		{"softirq 1000 bytes: atomic kmalloc", 1000, Ctx::Softirq, 0, Got::Kmalloc,
		 Got::Kmalloc},
		{"softirq 131064 bytes: atomic kmalloc", 131064, Ctx::Softirq, 0,
		 Got::Kmalloc, Got::Kmalloc},
		{"softirq 200000 bytes: none, no call", 200000, Ctx::Softirq, 1, Got::None,
		 Got::Vmalloc},
		{"softirq kmalloc fails: none, no vmalloc", 1000, Ctx::Softirq, 2, Got::None,
		 Got::Vmalloc},
		{"size that would wrap with the tag: none, no call", UINT64_MAX - 3,
		 Ctx::Process, 1, Got::None, Got::Vmalloc},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const size_t live = hk::live_allocations();
		hk::fail_allocations(0, c.planned_failures);
		void *p = malloc_in(c.ctx, c.size);
		EXPECT_STREQ(name(tag_of(p)), name(c.expect));
		EXPECT_EQ(hk::live_allocations(), live + (p ? 1 : 0));
		if (p) {
			EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
			// The whole requested area is usable.
			std::memset(p, 0xA5, c.size);
		}
		EXPECT_STREQ(name(probe()), name(c.probe_after));
		hk::fail_allocations(0, 0);
		OsFree(p);
		EXPECT_EQ(hk::live_allocations(), live);
	}
}

TEST_F(OsLayer, ZeroByteMallocMakesNoContextTestEvenInHardirq)
{
	hk::HardirqScope h;
	EXPECT_EQ(OsMalloc(0), nullptr);
}

TEST_F(OsLayer, TagBytesAndAlignment)
{
	for (uint64_t size : {1ull, 7ull, 13ull, 4096ull, 131064ull, 131065ull, 300000ull}) {
		SCOPED_TRACE(size);
		auto *p = static_cast<uint8_t *>(OsMalloc(size));
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
		const char *expect = size <= 131064 ? "kmal\0\0\0\0" : "vmal\0\0\0\0";
		EXPECT_EQ(std::memcmp(p - 8, expect, 8), 0);
		OsFree(p);
	}
}

TEST_F(OsLayer, FreeReleasesBlocksOfBothAllocatorsAndIgnoresNone)
{
	const size_t live = hk::live_allocations();
	void *k = OsMalloc(100);
	void *v = OsMalloc(200000);
	ASSERT_EQ(hk::live_allocations(), live + 2);
	OsFree(k);
	EXPECT_EQ(hk::live_allocations(), live + 1);
	OsFree(v);
	EXPECT_EQ(hk::live_allocations(), live);
	OsFree(nullptr);
	EXPECT_EQ(hk::live_allocations(), live);
	EXPECT_TRUE(hk::take_log().empty());
}

// The misuse messages go to the log at the default level (no prefix: -1);
// the dying child echoes its log to stderr.
class OsLayerDeath : public OsLayer {
protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		setenv("HK_PRINTK", "1", 1);
	}
};

const char kBugInOsLayer[] = "kernel BUG at GEV/FilterDriverLinux/qel_os\\.c:[0-9]+!";

TEST_F(OsLayerDeath, MallocInHardirqLogsAndStops)
{
	EXPECT_DEATH(
		{
			hk::HardirqScope h;
			OsMalloc(1);
		},
		std::string("<-1>OsMalloc cannot be used at hardirq level\\.\n.*") +
			kBugInOsLayer);
}

TEST_F(OsLayerDeath, FreeInHardirqStopsEvenForNone)
{
	EXPECT_DEATH(
		{
			hk::HardirqScope h;
			OsFree(nullptr);
		},
		std::string("<-1>OsFree cannot be used at hardirq level\\.\n.*") +
			kBugInOsLayer);
}

TEST_F(OsLayerDeath, FreeOfForeignBlockStopsBeforeReleasingAnything)
{
	// A block of the host heap: had OsFree handed it to kfree or vfree,
	// the kernel would stop in the allocator with its own report instead.
	alignas(8) static uint8_t foreign[64];
	std::memcpy(foreign, "junkjunk", 8);
	EXPECT_DEATH(OsFree(foreign + 8),
		     std::string("<-1>Trying to OsFree memory not OsMalloc'd \\(or memory "
				 "corruption occured\\)\\.\n.*") +
			     kBugInOsLayer);

	// A real kmalloc block whose tag was overwritten is not released either.
	EXPECT_DEATH(
		{
			auto *p = static_cast<uint8_t *>(OsMalloc(32));
			p[-8] ^= 0x01;
			OsFree(p);
		},
		std::string("Trying to OsFree memory not OsMalloc'd.*") + kBugInOsLayer);
}

// ---- Spin locks ----------------------------------------------------------

TEST_F(OsLayer, SpinLockExcludesOtherThreads)
{
	OsSpin lock;
	OsInitSpin(&lock);
	uint64_t counter = 0; // deliberately not atomic
	std::atomic<int> inside{0};
	std::atomic<bool> overlap{false};
	constexpr int kThreads = 4, kRounds = 20000;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < kRounds; i++) {
				OsLockSpin(&lock);
				if (inside.fetch_add(1) != 0)
					overlap = true;
				counter++;
				inside.fetch_sub(1);
				OsUnlockSpin(&lock);
			}
		});
	for (auto &t : threads)
		t.join();
	OsCloseSpin(&lock);
	EXPECT_FALSE(overlap);
	EXPECT_EQ(counter, uint64_t(kThreads) * kRounds);
}

TEST_F(OsLayer, SpinLockDisablesInterruptsAndRestoresTheHoldersState)
{
	OsSpin a, b;
	OsInitSpin(&a);
	OsInitSpin(&b);
	ASSERT_EQ(os_test_irqs_disabled(), 0);
	OsLockSpin(&a);
	EXPECT_EQ(os_test_irqs_disabled(), 1);
	OsLockSpin(&b); // taken with interrupts already off
	OsUnlockSpin(&b);
	EXPECT_EQ(os_test_irqs_disabled(), 1) << "inner unlock must keep them off";
	OsUnlockSpin(&a);
	EXPECT_EQ(os_test_irqs_disabled(), 0);

	// Reusable after OsCloseSpin and a new OsInitSpin.
	OsCloseSpin(&a);
	OsInitSpin(&a);
	{
		hk::SoftirqScope s;
		OsLockSpin(&a);
		EXPECT_EQ(os_test_irqs_disabled(), 1);
		OsUnlockSpin(&a);
		EXPECT_EQ(os_test_irqs_disabled(), 0);
	}
}

TEST_F(OsLayer, SpinLockStateBelongsToTheHolderAcrossThreads)
{
	// Thread 1 takes the lock with interrupts enabled; thread 2, whose
	// interrupts are off, waits for it.  Each must get its own state back.
	OsSpin lock;
	OsInitSpin(&lock);
	std::atomic<int> step{0};
	int t2_after = -1;
	OsLockSpin(&lock);
	std::thread t2([&] {
		hk::HardirqScope h; // interrupts off in this thread
		step = 1;
		OsLockSpin(&lock);
		OsUnlockSpin(&lock);
		t2_after = os_test_irqs_disabled();
		step = 2;
	});
	while (step.load() != 1)
		std::this_thread::yield();
	// Give thread 2 time to start spinning, so that it waits while this
	// thread still holds the lock (the case that matters; no timing is
	// asserted).
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	OsUnlockSpin(&lock);
	EXPECT_EQ(os_test_irqs_disabled(), 0);
	t2.join();
	EXPECT_EQ(t2_after, 1);
}

// The held-lock check of the engine's entry: it passes on the CPU that
// holds the slot's queue lock and stops any other caller, gev_process's
// included.
TEST_F(OsLayerDeath, SlotLockCheckPassesForTheHolderAlone)
{
	ASSERT_EQ(hk::load_module(), 0);
	QueueParameter *q = queue_parameter[4];
	unsigned long flags = os_test_lock_queue(q);
	OsAssertSlotLocked(q);
	OsAssertSlotLocked(nullptr);
	os_test_unlock_queue(q, flags);

	EXPECT_DEATH(OsAssertSlotLocked(q),
		     "lockdep_assert_held\\(qel_spinlock\\(&q->lock\\)\\)");
	std::thread holder([&] {
		unsigned long f = os_test_lock_queue(q);
		EXPECT_DEATH(std::thread([&] { OsAssertSlotLocked(q); }).join(),
			     "does not hold the lock");
		os_test_unlock_queue(q, f);
	});
	holder.join();

	GrabCommand cmd = zqt::grab_command(4, 1000, 500);
	ASSERT_EQ(zqt::prepare_slot(4, cmd), 0u);
	const uint8_t packet[8] = {0, 0, 0, 1, 1, 0, 0, 0};
	EXPECT_DEATH(gev_process(grab_parameter[4], nullptr, packet,
				 sizeof packet),
		     "does not hold the lock");
	EXPECT_EQ(zqt::process_locked(4, packet, sizeof packet), 0u);
	zqt::release_slot(4);
	hk::unload_module();
}

// ---- Signals -------------------------------------------------------------

void wait_for_waiters(OsSignal *s, unsigned n)
{
	while (os_test_waiters(s) < n)
		std::this_thread::yield();
}

TEST_F(OsLayer, NotifyWakesEveryWaiterPresent)
{
	OsSignal sig;
	OsInitSignal(&sig);
	const long kLong = 10 * long(os_test_jiffies_per_second());
	constexpr int kWaiters = 3;
	std::vector<long> left(kWaiters, -1);
	std::vector<std::thread> threads;
	for (int i = 0; i < kWaiters; i++)
		threads.emplace_back([&, i] { left[i] = os_test_sleep_on(&sig, kLong); });
	wait_for_waiters(&sig, kWaiters);
	{
		hk::SoftirqScope s; // the packet path notifies from softirq
		OsNotifySignal(&sig);
	}
	for (auto &t : threads)
		t.join();
	for (int i = 0; i < kWaiters; i++)
		EXPECT_GT(left[i], 0) << "waiter " << i << " was not woken";
	EXPECT_EQ(os_test_waiters(&sig), 0u);
	OsCloseSignal(&sig);
}

TEST_F(OsLayer, NotifyWithNobodyWaitingIsLost)
{
	OsSignal sig;
	OsInitSignal(&sig);
	OsNotifySignal(&sig);
	OsNotifySignal(&sig);
	// A later waiter sleeps its whole time-out...
	EXPECT_EQ(os_test_sleep_on(&sig, 2), 0);
	// ...or until the next notification.
	long left = -1;
	std::thread t([&] {
		left = os_test_sleep_on(&sig, 10 * long(os_test_jiffies_per_second()));
	});
	wait_for_waiters(&sig, 1);
	OsNotifySignal(&sig);
	t.join();
	EXPECT_GT(left, 0);
	OsCloseSignal(&sig);
}

TEST_F(OsLayer, CloseSignalLeavesItAsInitDoes)
{
	OsSignal sig;
	std::memset(&sig, 0x5A, sizeof sig);
	OsInitSignal(&sig);
	OsSignal fresh;
	std::memcpy(&fresh, &sig, sizeof sig);

	long left = -1;
	std::thread t([&] { left = os_test_sleep_on(&sig, 10 * long(os_test_jiffies_per_second())); });
	wait_for_waiters(&sig, 1);
	OsNotifySignal(&sig);
	t.join();
	ASSERT_GT(left, 0);

	OsCloseSignal(&sig);
	EXPECT_EQ(std::memcmp(&sig, &fresh, sizeof sig), 0);
	EXPECT_EQ(os_test_waiters(&sig), 0u);
	EXPECT_EQ(os_test_sleep_on(&sig, 1), 0);
}

// ---- Identity and printing -----------------------------------------------

TEST_F(OsLayer, ThreadIdIsProcessAndThreadOfTheCaller)
{
	uint32_t pid = 0, tid = 0;
	OsGetThreadId(&pid, &tid);
	EXPECT_EQ(pid, uint32_t(getpid()));
	EXPECT_EQ(tid, uint32_t(syscall(SYS_gettid)));

	uint32_t pid2 = 0, tid2 = 0, own = 0;
	std::thread t([&] {
		OsGetThreadId(&pid2, &tid2);
		own = uint32_t(syscall(SYS_gettid));
	});
	t.join();
	EXPECT_EQ(pid2, pid);
	EXPECT_EQ(tid2, own);
	EXPECT_NE(tid2, tid);
}

TEST_F(OsLayer, PrintkPassesTheLevelPrefixAndArguments)
{
	hk::take_log();
	// vprintk's count: the text without level prefix and line end.
	EXPECT_EQ(OsPrintk("\0013cam %d lost %s\n", 7, "sync"), 15);
	OsPrintk("no level %u\n", 42u);
	OsPrintk("\0016info\n");
	const auto log = hk::take_log();
	ASSERT_EQ(log.size(), 3u);
	EXPECT_EQ(log[0].level, 3);
	EXPECT_EQ(log[0].text, "cam 7 lost sync\n");
	EXPECT_EQ(log[1].level, -1);
	EXPECT_EQ(log[1].text, "no level 42\n");
	EXPECT_EQ(log[2].level, 6);
	EXPECT_EQ(log[2].text, "info\n");
}

TEST_F(OsLayer, MemSetAndMemCopy)
{
	uint8_t a[16], b[16];
	OsMemSet(a, 0x1FF, sizeof a); // only the low byte is stored
	for (uint8_t x : a)
		EXPECT_EQ(x, 0xFF);
	for (int i = 0; i < 16; i++)
		a[i] = uint8_t(i);
	OsMemCopy(b, a, 16);
	EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

} // namespace
