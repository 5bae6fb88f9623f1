/*
 * Checks that the buffers of a slot's pool are all accounted for: each must be in exactly one
 * place, be it the clean queue, the ready queue, one of the three engine roles or a reader's
 * hands. Queue links and roles are first collected under both queue locks, then compared with the
 * pool after the locks are released. Findings are appended to one string, so a single run reports
 * several faults, and the gtest wrapper turns an empty string into success.
 */
#include "engine_invariants.h"

#include <map>
#include <sstream>

#include "qel_filter.h"
#include "qel_os.h"
#include "qel_utils.h"

namespace zqt {

namespace {

struct Snapshot {
	std::vector<const ImageBuffer *> clean;
	std::vector<const ImageBuffer *> ready;
};

// Walks one deque (its lock held by the caller), at most `bound` links so
// that a cycle cannot hang the check.
void walk(const ImageDeque &d, const char *name, size_t bound,
	  std::vector<const ImageBuffer *> &out, std::ostringstream &err)
{
	const ImageBuffer *last = nullptr;
	size_t n = 0;
	for (const ImageBuffer *e = d.head; e; e = e->link) {
		// Tested before the element is taken, so exactly bound links pass: with a pool of 4, bound
		// is 5 and a sixth link ends the walk.
		if (n == bound) {
			err << name << ": more than " << bound
			    << " links (cycle or foreign elements); ";
			break;
		}
		out.push_back(e);
		last = e;
		n++;
	}
	if (n != d.element_count)
		err << name << ": element_count " << d.element_count << " but "
		    << n << " linked elements; ";
	if ((d.head == nullptr) != (d.rear == nullptr))
		err << name << ": head " << (const void *)d.head << " and rear "
		    << (const void *)d.rear << " disagree about emptiness; ";
	// Once n reaches bound the walk may have been cut short, and last would then say nothing about
	// the real end of the list.
	if (last != d.rear && n < bound)
		err << name << ": links end at " << (const void *)last
		    << " but rear is " << (const void *)d.rear << "; ";
	if (d.rear && d.rear->link)
		err << name << ": rear has a non-null link; ";
}

} // namespace

// Returns an empty string when the invariants hold. Buffers known to be with readers go in held,
// since they are in no queue or role; without that they would be reported as nowhere, unless
// unknown_reader_holds is set.
std::string engine_invariant_error(uint8_t cam_nr,
				   const std::vector<const ImageBuffer *> &held,
				   bool unknown_reader_holds)
{
	std::ostringstream err;
	GrabParameter *g = grab_parameter[cam_nr];
	QueueParameter *q = queue_parameter[cam_nr];
	if (!g || !q)
		return "slot " + std::to_string(cam_nr) +
		       " has no records (module not loaded?)";

	const size_t pool_n = g->pool_buffer_count ? g->pool_buffer_count
						    : g->buffer_count;
	const ImageBuffer *pool = g->buffers;
	// One link more than the pool has buffers, so that a surplus element is still collected and
	// can be named; without a pool, a single element is enough to show that a queue is not empty.
	const size_t bound = pool ? pool_n + 1 : 1;

	// Holds pointers, not copies: the block fields checked further down are read from the buffers
	// themselves after the locks are released.
	Snapshot s;
	const ImageBuffer *roles[3];
	// Both deques at once for one consistent picture; nothing in the module
	// nests two deque locks, so this cannot deadlock against it.
	OsLockSpin(&q->clean_queue.lock);
	OsLockSpin(&q->ready_queue.lock);
	walk(q->clean_queue, "clean_queue", bound, s.clean, err);
	walk(q->ready_queue, "ready_queue", bound, s.ready, err);
	roles[0] = g->current;
	roles[1] = g->pending;
	roles[2] = g->lookahead;
	OsUnlockSpin(&q->ready_queue.lock);
	OsUnlockSpin(&q->clean_queue.lock);

	if (!pool) {
		// No grab: the roles are stale by design, the queues must be empty.
		if (!s.clean.empty() || !s.ready.empty())
			err << "no pool but " << s.clean.size() << " clean and "
			    << s.ready.size() << " ready elements; ";
		return err.str();
	}

	auto index_of = [&](const ImageBuffer *b) -> long {
		// The pool is one contiguous array, so the address range decides membership and the
		// pointer difference is the buffer's index.
		if (b < pool || b >= pool + pool_n)
			return -1;
		return static_cast<long>(b - pool);
	};
	const char *role_names[3] = {"current", "pending", "lookahead"};
	std::map<long, std::vector<std::string>> places;
	auto place = [&](const ImageBuffer *b, const std::string &where) {
		long i = index_of(b);
		if (i < 0) {
			err << where << " holds " << (const void *)b
			    << ", which is not a buffer of the pool; ";
			return;
		}
		places[i].push_back(where);
	};
	for (const ImageBuffer *b : s.clean)
		place(b, "clean_queue");
	for (const ImageBuffer *b : s.ready)
		place(b, "ready_queue");
	for (int r = 0; r < 3; r++)
		if (roles[r])
			place(roles[r], role_names[r]);
	for (const ImageBuffer *b : held)
		place(b, "reader");

	for (size_t i = 0; i < pool_n; i++) {
		auto it = places.find(static_cast<long>(i));
		if (it == places.end()) {
			// A reader the caller cannot name excuses a missing buffer, but not one found in two
			// places.
			if (!unknown_reader_holds)
				err << "buffer " << i << " is nowhere; ";
			continue;
		}
		// Buffer 2 both queued as ready and still current, for example, gives "buffer 2 is in 2
		// places: ready_queue current".
		if (it->second.size() > 1) {
			err << "buffer " << i << " is in " << it->second.size()
			    << " places:";
			for (const auto &w : it->second)
				err << ' ' << w;
			err << "; ";
		}
	}

	auto check_block = [&](const ImageBuffer *b, const char *where) {
		// The index test comes first so that missing_packets is read only from buffers inside the
		// pool; others were already reported by place().
		if (index_of(b) >= 0 && b->missing_packets > g->packets_per_block)
			err << where << " buffer " << index_of(b)
			    << " has missing_packets " << b->missing_packets
			    << " above packets_per_block " << g->packets_per_block
			    << "; ";
	};
	for (int r = 0; r < 3; r++)
		if (roles[r])
			check_block(roles[r], role_names[r]);
	for (const ImageBuffer *b : s.ready)
		check_block(b, "ready_queue");
	// The engine finds a block by its id alone.
	for (int r = 0; r < 3; r++)
		for (int o = r + 1; o < 3; o++)
			if (roles[r] && roles[o] && roles[r] != roles[o] &&
			    roles[r]->block_id == roles[o]->block_id)
				err << role_names[r] << " and " << role_names[o]
				    << " both hold block " << roles[r]->block_id
				    << "; ";
	return err.str();
}

::testing::AssertionResult check_engine_invariants(
	uint8_t cam_nr, const std::vector<const ImageBuffer *> &held,
	bool unknown_reader_holds)
{
	std::string e = engine_invariant_error(cam_nr, held, unknown_reader_holds);
	if (e.empty())
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure()
	       << "engine invariants of slot " << int(cam_nr) << ": " << e;
}

} // namespace zqt
