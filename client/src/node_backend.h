// libzqgev internals: lending over a node of the module, shared by the
// device-node back end and the in-process module reached as a node.
#pragma once

#include <algorithm>
#include <cerrno>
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
		std::memset(&b, 0, sizeof b);
		b.cam_nr = static_cast<uint8_t>(slot);
		b.status = 0xFFFF; // the module writes it with a block
		b.timeout_ms = timeout_ms < 0 ? GEV_BORROW_READ_TIMEOUT
			       : static_cast<uint32_t>(std::min<long>(timeout_ms, 0xFFFFFFFEl));
		long r = node_ioctl(GEV_IOC_BORROW_BLOCK, &b);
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
			if (give_back_record(slot, b.map_offset, b.block_offset) == -EPIPE)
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

	long give_back(const Loan &loan) override
	{
		long r = give_back_record(loan.slot, loan.map_offset, loan.block_offset);
		if (r != 0 && r != -EPIPE)
			return r;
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
		return r;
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
	static unsigned slot_of(uint64_t map_offset)
	{
		return static_cast<unsigned>(map_offset >> GEV_MAP_SLOT_SHIFT);
	}

	long give_back_record(unsigned slot, uint64_t map_offset, uint64_t block_offset)
	{
		GevGiveBackBlock gb;
		std::memset(&gb, 0, sizeof gb);
		gb.cam_nr = static_cast<uint8_t>(slot);
		gb.map_offset = map_offset;
		gb.block_offset = block_offset;
		return node_ioctl(GEV_IOC_GIVE_BACK_BLOCK, &gb);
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
	std::mutex m_; // maps_
	std::vector<PoolMap> maps_;
};

} // namespace zqgev
