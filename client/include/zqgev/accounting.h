// What a grab delivered, frame by frame: one accounting shared by zqgev grab
// and demo (and open to any program on libzqgev), so that neither can call a
// run good that lost a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zqgev/zqgev.h"

namespace zqgev {

// Blocks missing between block id `prev` and the next block read, `id`:
// 0 when id follows prev.  Ids up to 0xFFFF on both sides follow the
// standard header's ring (0xFFFF is followed by 1; 0 is never an id);
// larger ids are 64-bit.  nullopt when id repeats prev or lies behind it.
std::optional<uint64_t> blocks_between(uint64_t prev, uint64_t id);

// What the block information says the camera sent: geometry, pixel
// format and padding of an image (or the data size of another payload),
// and the payload bytes received.
std::string describe_block(const GevBlockInfo &info);

class Accounting {
public:
	// frames_asked 0: open-ended (until interrupted).
	Accounting() = default;
	explicit Accounting(uint64_t frames_asked) : asked_(frames_asked) {}

	// Every read result, time-outs included.  `index` in messages is the
	// 1-based number of the frame among those delivered.
	void add(const Frame &f) { add(f.outcome, f.error, f.info); }
	void add(Outcome outcome, int error, const GevBlockInfo &info);
	// The caller found a delivered frame's bytes wrong (a verifier).
	void add_mismatch(const Frame &f, const std::string &what) { add_mismatch(f.info, what); }
	void add_mismatch(const GevBlockInfo &info, const std::string &what);
	// A failure that ended the grab (an exception's text, a stall).
	void fail(const std::string &what);
	void interrupted() { interrupted_ = true; }
	// What the grab expects of a block ("64 x 8 Mono8, 512 bytes"), told
	// next to what the camera sent when a frame is invalid.
	void expect(std::string what) { expected_ = std::move(what); }
	// What the camera's leaders say ("160 x 120 Mono8"), told for invalid
	// frames in place of the block information's geometry: the module
	// puts the grab's own geometry there when the leader's differs.
	void camera_sends(std::string what) { sent_ = std::move(what); }
	// Another camera's accounting, for a total over several.
	void merge(const Accounting &o);

	uint64_t asked() const { return asked_; }
	uint64_t delivered() const { return delivered_; } // reads that returned a block
	uint64_t complete() const { return complete_; }
	uint64_t incomplete() const { return incomplete_; }
	uint64_t invalid() const { return invalid_; }
	uint64_t read_errors() const { return read_errors_; }
	uint64_t timeouts() const { return timeouts_; }
	uint64_t mismatched() const { return mismatched_; }
	// Block ids skipped between the frames read, less those read later
	// (a block that comes after the one that follows it is no loss, nor
	// out of sequence, while it is among the 63 ids below the newest, as
	// the module remembers them).
	uint64_t gap_blocks() const { return gap_blocks_; }
	// The module's lost_blocks_before summed over the frames read, less
	// the blocks read later that the module took back out of its count:
	// the module's own lost blocks when every block it handed over was
	// read.
	uint64_t module_lost_blocks() const { return module_lost_blocks_; }
	// Blocks not delivered at all, by either count.
	uint64_t lost_blocks() const
	{
		return gap_blocks_ > module_lost_blocks_ ? gap_blocks_ : module_lost_blocks_;
	}
	uint64_t out_of_sequence() const { return out_of_sequence_; }
	// Block information summed over the frames read.
	uint64_t requested_packets() const { return requested_; } // first copy never came
	uint64_t resent_packets() const { return resent_; } // retransmissions received
	uint64_t late_packets() const { return late_; } // requested, then the first copy came
	uint64_t missing_packets() const { return missing_; } // in incomplete frames

	// Frames that did not arrive complete and right: incomplete, invalid,
	// read errors, lost blocks, out of sequence and wrong bytes.
	uint64_t losses() const;
	bool was_interrupted() const { return interrupted_; }
	// Every frame asked for was delivered (always true when open-ended).
	bool all_delivered() const { return asked_ == 0 || delivered_ >= asked_; }
	// The run is good: at most allow_loss losses, no wrong bytes, no
	// failure, and every frame asked for delivered.
	bool ok(uint64_t allow_loss = 0) const;
	// The first thing that went wrong, in the order it happened; empty
	// when nothing did.
	const std::string &first_failure() const { return first_; }
	// The one line that ends a grab's report, saying what was delivered,
	// what was lost or damaged and what was allowed:
	//   "OK: 20 of 20 frames delivered, all complete"
	//   "OK: 20 of 20 frames delivered, 2 complete; lost or damaged: 18
	//    incomplete (up to 18 allowed)"
	//   "FAILED: 5 of 5 frames delivered, all complete; lost or damaged: 3
	//    blocks never delivered (none allowed); first: ..."
	//   "INTERRUPTED: 7 of 1000 frames delivered, all complete, before a
	//    signal ended the grab"
	// ok_note is added to an OK line (e.g. "; the complete frames equal
	// to what camsim sent").  An open-ended grab that a signal ended is OK
	// ("..., until interrupted") when nothing went wrong.
	std::string verdict(uint64_t allow_loss = 0, const std::string &ok_note = {}) const;
	// "20 of 20 frames delivered, 2 complete": the verdict's first part.
	std::string delivery() const;
	// The exit status of a command line tool: 0 good, 130 interrupted
	// before the frames asked for were in, 1 otherwise.
	int exit_status(uint64_t allow_loss = 0) const;

private:
	void first(const std::string &what);
	std::string loss_text(uint64_t allow_loss) const;

	uint64_t asked_ = 0;
	uint64_t delivered_ = 0, complete_ = 0, incomplete_ = 0, invalid_ = 0;
	uint64_t read_errors_ = 0, timeouts_ = 0, mismatched_ = 0;
	uint64_t gap_blocks_ = 0, module_lost_blocks_ = 0, out_of_sequence_ = 0;
	uint64_t requested_ = 0, resent_ = 0, late_ = 0, missing_ = 0;
	std::optional<uint64_t> last_id_; // the newest block read
	// Bit j: the id j + 1 places below last_id_ was skipped and not read.
	static constexpr uint64_t kSkippedIds = 63;
	uint64_t skipped_ = 0;
	bool interrupted_ = false;
	std::string failure_; // a failure that ended the grab
	std::string expected_, sent_;
	std::string first_;
};

} // namespace zqgev
