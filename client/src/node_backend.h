// libzqgev internals: lending over a node of the module, shared by the
// device-node back end and the in-process module reached as a node.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "zqgev/zqgev.h"

namespace zqgev {

// One read-only mapping of a grab's pool, kept while frames lie in it.
struct PoolMap {
	uint64_t offset = 0; // the pool's mmap offset (slot and grab)
	size_t size = 0;
	const uint8_t *base = nullptr;
	unsigned loans = 0;
	bool current = true; // the slot's newest pool as far as we know
};

// Lending over a node of the module: the borrow and give-back commands,
// and the node's read-only mappings of the pools the blocks lie in.  The
// node's calls are the subclass's: the kernel's, or hostkernel's.
class NodeBackend : public Backend {
public:
	// Unmaps every pool; the subclass closes the node after this.
	void unmap_all()
	{
		std::lock_guard<std::mutex> g(m_);
		while (!maps_.empty())
			unmap(maps_.begin());
	}

	// A module without the lending commands refuses their codes with
	// EINVAL; one with them answers a slot that does not exist with ENOENT.
	bool can_lend() const override
	{
		std::call_once(probed_, [this] {
			GevBorrowBlock b;
			std::memset(&b, 0, sizeof b);
			b.cam_nr = 0xFF;
			lends_ = const_cast<NodeBackend *>(this)->node_ioctl(
					 GEV_IOC_BORROW_BLOCK, &b) == -ENOENT;
		});
		return lends_;
	}

	long borrow(unsigned slot, long timeout_ms, Loan &loan) override
	{
		if (slot >= kMaxSlots)
			return -ENOENT;
		GevBorrowBlock b;
		borrow_record(b, slot, timeout_ms);
		return finish_borrow(slot, node_ioctl(GEV_IOC_BORROW_BLOCK, &b), b, loan);
	}

	long give_back(const Loan &loan) override
	{
		GevGiveBackBlock gb;
		give_back_record(gb, loan.slot, loan.map_offset, loan.block_offset);
		long r = node_ioctl(GEV_IOC_GIVE_BACK_BLOCK, &gb);
		finish_give_back(loan, r);
		return r;
	}

	// One call where the module has the command; a refused give-back
	// borrowed nothing, so the borrow follows on its own, as with the pair.
	long give_back_and_borrow(const Loan &back, long &back_result, unsigned slot,
				  long timeout_ms, Loan &loan) override
	{
		if (slot >= kMaxSlots || !combined())
			return Backend::give_back_and_borrow(back, back_result, slot, timeout_ms,
							     loan);
		GevGiveBackAndBorrow x;
		std::memset(&x, 0, sizeof x);
		give_back_record(x.give_back, back.slot, back.map_offset, back.block_offset);
		x.give_back_result = kNotAnswered;
		borrow_record(x.borrow, slot, timeout_ms);
		long r = node_ioctl(GEV_IOC_GIVE_BACK_AND_BORROW, &x);
		if (x.give_back_result == kNotAnswered)
			// Not taken (a record the module could not read):
			// nothing happened, the pair does it.
			return Backend::give_back_and_borrow(back, back_result, slot, timeout_ms,
							     loan);
		back_result = x.give_back_result;
		finish_give_back(back, back_result);
		if (back_result != 0)
			return borrow(slot, timeout_ms, loan);
		return finish_borrow(slot, r, x.borrow, loan);
	}

	// The grab's pool goes with the stop, unless frames still lie in it.
	void stopped(unsigned slot) override
	{
		std::lock_guard<std::mutex> g(m_);
		for (auto it = maps_.begin(); it != maps_.end();) {
			if (slot_of(it->offset) != slot) {
				++it;
				continue;
			}
			it->current = false;
			if (!it->loans)
				it = unmap(it);
			else
				++it;
		}
	}

protected:
	// The node's ioctl (0 or -errno), mmap (read-only, shared; nullptr and
	// *err = -errno on failure) and munmap.
	virtual long node_ioctl(unsigned cmd, void *record) = 0;
	virtual const uint8_t *node_mmap(size_t size, uint64_t offset, long *err) = 0;
	virtual void node_munmap(const uint8_t *p, size_t size) = 0;

private:
	static constexpr int32_t kNotAnswered = INT32_MIN;

	static unsigned slot_of(uint64_t map_offset)
	{
		return static_cast<unsigned>(map_offset >> GEV_MAP_SLOT_SHIFT);
	}

	// Whether the module has GEV_IOC_GIVE_BACK_AND_BORROW: one with it
	// answers a slot that does not exist with ENOENT, one without refuses
	// the code (EINVAL from this module's older versions, ENOTTY).
	bool combined() const
	{
		std::call_once(combined_probed_, [this] {
			GevGiveBackAndBorrow x;
			std::memset(&x, 0, sizeof x);
			x.give_back.cam_nr = 0xFF;
			x.borrow.cam_nr = 0xFF;
			x.give_back_result = kNotAnswered;
			combined_ = const_cast<NodeBackend *>(this)->node_ioctl(
					    GEV_IOC_GIVE_BACK_AND_BORROW, &x) == -ENOENT &&
				    x.give_back_result == -ENOENT;
		});
		return combined_;
	}

	static void borrow_record(GevBorrowBlock &b, unsigned slot, long timeout_ms)
	{
		std::memset(&b, 0, sizeof b);
		b.cam_nr = static_cast<uint8_t>(slot);
		b.status = 0xFFFF; // the module writes it with a block
		b.timeout_ms = timeout_ms < 0 ? GEV_BORROW_READ_TIMEOUT
			       : static_cast<uint32_t>(std::min<long>(timeout_ms, 0xFFFFFFFEl));
	}

	static void give_back_record(GevGiveBackBlock &gb, unsigned slot, uint64_t map_offset,
				     uint64_t block_offset)
	{
		std::memset(&gb, 0, sizeof gb);
		gb.cam_nr = static_cast<uint8_t>(slot);
		gb.map_offset = map_offset;
		gb.block_offset = block_offset;
	}

	// The loan of a borrow that answered r with record b, its pool mapped.
	long finish_borrow(unsigned slot, long r, const GevBorrowBlock &b, Loan &loan)
	{
		loan = Loan{};
		loan.slot = static_cast<uint8_t>(slot);
		if (r == -EINVAL && b.status == IMAGE_INVALID)
			loan.info = b.info;
		if (r != 0 && r != -EIO)
			return r;
		loan.info = b.info;

		std::lock_guard<std::mutex> g(m_);
		long e = 0;
		PoolMap *m = map_of(slot, b.map_offset, b.map_size, e);
		if (!m) {
			// -EPIPE: the grab ended between the loan and the
			// mapping, and took the block back.
			GevGiveBackBlock gb;
			give_back_record(gb, slot, b.map_offset, b.block_offset);
			if (node_ioctl(GEV_IOC_GIVE_BACK_BLOCK, &gb) == -EPIPE)
				return -EPIPE;
			return e;
		}
		m->loans++;
		loan.payload = m->base + b.block_offset;
		loan.bytes = b.data_size;
		loan.line = b.line_size;
		loan.stride = b.line_stride;
		loan.lines = b.lines;
		loan.map_offset = b.map_offset;
		loan.block_offset = b.block_offset;
		return r;
	}

	// The mapping's count after a give-back that answered r.
	void finish_give_back(const Loan &loan, long r)
	{
		if (r != 0 && r != -EPIPE)
			return;
		std::lock_guard<std::mutex> g(m_);
		for (auto it = maps_.begin(); it != maps_.end(); ++it) {
			if (it->offset != loan.map_offset || !it->loans)
				continue;
			it->loans--;
			// A pool of an ended grab goes once nothing lies in it.
			if (!it->loans && (!it->current || r == -EPIPE))
				unmap(it);
			break;
		}
	}

	std::vector<PoolMap>::iterator unmap(std::vector<PoolMap>::iterator it)
	{
		node_munmap(it->base, it->size);
		return maps_.erase(it);
	}

	// The mapping of the pool at offset, made when it is new; an older
	// pool of the slot is unmapped when no frame lies in it.  nullptr
	// with err = -errno when mmap fails.  m_ held.
	PoolMap *map_of(unsigned slot, uint64_t offset, uint64_t size, long &err)
	{
		for (PoolMap &m : maps_)
			if (m.offset == offset)
				return &m;
		for (auto it = maps_.begin(); it != maps_.end();) {
			if (slot_of(it->offset) == slot) {
				it->current = false;
				if (!it->loans) {
					it = unmap(it);
					continue;
				}
			}
			++it;
		}
		const uint8_t *p = node_mmap(size, offset, &err);
		if (!p)
			return nullptr;
		PoolMap m;
		m.offset = offset;
		m.size = size;
		m.base = p;
		maps_.push_back(m);
		return &maps_.back();
	}

	mutable std::once_flag probed_;
	mutable bool lends_ = false;
	mutable std::once_flag combined_probed_;
	mutable bool combined_ = false;
	std::mutex m_; // maps_
	std::vector<PoolMap> maps_;
};

} // namespace zqgev
