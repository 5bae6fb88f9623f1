// One accounting of what a grab delivered.
#include "zqgev/accounting.h"

#include <cstdio>

namespace zqgev {

// Keeps the tally of one grab: each read's outcome and block information go into counters, and the
// counters become a verdict line and an exit status. add() classifies a read and, through
// blocks_between(), follows the block ids to tell missing, late and out-of-sequence blocks apart.
// Every problem passes through first(), so the order of the checks decides which text a report
// quotes. add_mismatch() belongs after the add() of the same frame, as it names the frame by the
// current count. merge() sums several tallies before verdict() and exit_status() judge them.
std::optional<uint64_t> blocks_between(uint64_t prev, uint64_t id)
{
	// Ids that both fit 16 bits are taken as a ring without 0: from 0xFFFF to 1 the step is 1, so
	// nothing is missing; from 10 to 13 it is 3, so two blocks are.
	if (prev <= 0xFFFF && id <= 0xFFFF && prev != 0 && id != 0) {
		// Ring of the ids 1 to 0xFFFF.
		uint64_t fwd = (id + 0xFFFF - prev) % 0xFFFF;
		// A repeated id gives 0, and a step of more than half the ring is read as one backwards;
		// neither has a count of blocks between.
		if (fwd == 0 || fwd > 0x7FFF)
			return std::nullopt;
		return fwd - 1;
	}
	// Unsigned subtraction wraps, so an id behind prev gives a huge d, which the half-range test
	// below rejects.
	uint64_t d = id - prev;
	if (d == 0 || d > (uint64_t(1) << 63))
		return std::nullopt;
	return d - 1;
}

std::string describe_block(const GevBlockInfo &i)
{
	std::string s;
	// A size_x of all ones marks a block that is no image; size_y then holds its number of data
	// bytes.
	if (i.size_x == 0xFFFFFFFFu) {
		s = "a block of payload type 0x" + [&] {
			char b[8];
			std::snprintf(b, sizeof b, "%04X", i.payload_type);
			return std::string(b);
		}() + " with " + std::to_string(i.size_y) + " bytes of data";
	} else {
		s = std::to_string(i.size_x) + " x " + std::to_string(i.size_y) + " " +
		    pixel_format_name(i.pixel_format);
		if (i.padding_x || i.padding_y)
			s += " with padding " + std::to_string(i.padding_x) + "/" +
			     std::to_string(i.padding_y);
	}
	return s + ", " + std::to_string(i.bytes_received) + " payload bytes received";
}

void Accounting::first(const std::string &what)
{
	// Later problems never replace the first text; the counters still hold them.
	if (first_.empty())
		first_ = what;
}

void Accounting::add(Outcome outcome, int error, const GevBlockInfo &info)
{
	switch (outcome) {
	case Outcome::timeout:
	case Outcome::stopped:
		// No block came, so neither the frame count nor the id sequence moves.
		timeouts_++;
		return;
	case Outcome::ok:
		complete_++;
		break;
	case Outcome::incomplete:
		incomplete_++;
		break;
	case Outcome::invalid:
		invalid_++;
		break;
	case Outcome::error:
		read_errors_++;
		break;
	}
	// Failed reads are counted here too, so the frame numbers in the texts include them.
	delivered_++;
	const GevBlockInfo &i = info;
	// Named only in the text of a first problem: nothing to build for a
	// frame without one.
	auto frame = [&] {
		return "frame " + std::to_string(delivered_) + " (block " +
		       std::to_string(i.block_id) + ")";
	};
	// The module's own count of blocks lost just before this one.
	if (i.lost_blocks_before) {
		module_lost_blocks_ += i.lost_blocks_before;
		first(std::to_string(i.lost_blocks_before) + " block" +
		      (i.lost_blocks_before == 1 ? "" : "s") + " lost before " + frame() +
		      " (the module's count)");
	}
	bool late = false;
	// A failed read carries all-zero block information, so its id must not enter the sequence.
	if (last_id_ && outcome != Outcome::error) {
		auto gap = blocks_between(*last_id_, i.block_id);
		auto back = gap ? std::nullopt : blocks_between(i.block_id, *last_id_);
		// Bit k of skipped_ stands for the id k + 1 before last_id_, set while that block is
		// missing. After 10 then 13 bits 0 and 1 are set (12 and 11); if 11 comes now, back is 1,
		// its bit is cleared and one gap block is taken back.
		if (back && *back < kSkippedIds && (skipped_ >> *back & 1)) {
			// A block read after the one that follows it: it was
			// counted missing at that jump, and so did the module,
			// which takes it back as well (lost_blocks_before 0).
			late = true;
			skipped_ &= ~(uint64_t(1) << *back);
			gap_blocks_--;
			if (i.lost_blocks_before == 0 && module_lost_blocks_ > 0)
				module_lost_blocks_--;
		} else if (!gap) {
			out_of_sequence_++;
			// The bits count back from last_id_, which now moves to an unrelated id, so they no
			// longer mean anything.
			skipped_ = 0;
			first(frame() + " out of sequence after block " + std::to_string(*last_id_));
		} else {
			const uint64_t g = *gap;
			const uint64_t all = (uint64_t(1) << kSkippedIds) - 1;
			// Moves the old bits past the g missing ids and the previous block, whose own bit
			// stays 0 because it came. Bits beyond the window are forgotten, and the tests of g
			// keep both shifts below the width of the type.
			skipped_ = g + 1 >= kSkippedIds ? 0 : skipped_ << (g + 1);
			skipped_ = (skipped_ | (g >= kSkippedIds ? all : (uint64_t(1) << g) - 1)) & all;
			if (g) {
				gap_blocks_ += g;
				first(std::to_string(g) + " block" + (g == 1 ? "" : "s") +
				      " missing before " + frame() + ": block ids jump from " +
				      std::to_string(*last_id_));
			}
		}
	}
	// A late block leaves last_id_ at the newest id; moving it back would make the next block look
	// like another jump.
	if (outcome != Outcome::error && !late)
		last_id_ = i.block_id;
	requested_ += i.requested_packets;
	resent_ += i.resent_packets;
	late_ += i.late_packets;
	if (outcome == Outcome::incomplete)
		missing_ += i.missing_packets;

	switch (outcome) {
	case Outcome::incomplete:
		first(frame() + " incomplete: " + std::to_string(i.missing_packets) + " packet" +
		      (i.missing_packets == 1 ? "" : "s") + " missing");
		break;
	case Outcome::invalid:
		// sent_, when set, replaces the description built from the block itself.
		first(frame() + " invalid: the camera sent " +
		      (sent_.empty() ? describe_block(i)
				     : sent_ + ", " + std::to_string(i.bytes_received) +
					       " payload bytes received") +
		      (expected_.empty() ? "" : "; the grab expects " + expected_));
		break;
	case Outcome::error:
		first(frame() + ": read failed (errno " + std::to_string(error) + ")");
		break;
	default:
		break;
	}
}

void Accounting::add_mismatch(const GevBlockInfo &info, const std::string &what)
{
	// The frame keeps its place among the complete or incomplete ones; this count comes on top.
	mismatched_++;
	first("frame " + std::to_string(delivered_) + " (block " +
	      std::to_string(info.block_id) + ") " + what);
}

void Accounting::fail(const std::string &what)
{
	// Any failure text makes ok() false, whatever loss is allowed.
	if (failure_.empty())
		failure_ = what;
	first(what);
}

void Accounting::merge(const Accounting &o)
{
	// last_id_ and skipped_ are left alone, since ids of different streams form no common
	// sequence. Where both sides have a text, this one's is kept.
	asked_ += o.asked_;
	delivered_ += o.delivered_;
	complete_ += o.complete_;
	incomplete_ += o.incomplete_;
	invalid_ += o.invalid_;
	read_errors_ += o.read_errors_;
	timeouts_ += o.timeouts_;
	mismatched_ += o.mismatched_;
	gap_blocks_ += o.gap_blocks_;
	module_lost_blocks_ += o.module_lost_blocks_;
	out_of_sequence_ += o.out_of_sequence_;
	requested_ += o.requested_;
	resent_ += o.resent_;
	late_ += o.late_;
	missing_ += o.missing_;
	interrupted_ = interrupted_ || o.interrupted_;
	if (failure_.empty())
		failure_ = o.failure_;
	if (first_.empty())
		first_ = o.first_;
}

uint64_t Accounting::losses() const
{
	// One frame can count more than once, for example an invalid block that is also out of
	// sequence. Time-outs are not losses.
	return incomplete_ + invalid_ + read_errors_ + lost_blocks() + out_of_sequence_ +
	       mismatched_;
}

bool Accounting::ok(uint64_t allow_loss) const
{
	// Wrong bytes fail the grab under any allowance. With no frame count asked for, at least one
	// frame must have come.
	return failure_.empty() && mismatched_ == 0 && losses() - mismatched_ <= allow_loss &&
	       all_delivered() && !(asked_ == 0 && delivered_ == 0);
}

std::string Accounting::delivery() const
{
	auto n = [](uint64_t v) { return std::to_string(v); };
	// The plural follows the number asked for when there is one: "1 of 10 frames", but "1 of 1
	// frame".
	std::string s = n(delivered_) + (asked_ ? " of " + n(asked_) : std::string()) + " frame" +
			((asked_ ? asked_ : delivered_) == 1 ? "" : "s") + " delivered";
	if (delivered_)
		s += complete_ == delivered_ ? (delivered_ == 1 ? ", complete" : ", all complete")
					     : ", " + n(complete_) + " complete";
	return s;
}

std::string Accounting::loss_text(uint64_t allow_loss) const
{
	auto n = [](uint64_t v) { return std::to_string(v); };
	std::vector<std::string> parts;
	auto part = [&](uint64_t v, const char *one, const char *many) {
		if (v)
			parts.push_back(n(v) + " " + (v == 1 ? one : many));
	};
	part(incomplete_, "incomplete", "incomplete");
	part(invalid_, "invalid", "invalid");
	part(read_errors_, "read error", "read errors");
	part(lost_blocks(), "block never delivered", "blocks never delivered");
	part(out_of_sequence_, "out of sequence", "out of sequence");
	part(mismatched_, "with wrong bytes", "with wrong bytes");
	// Without losses the text is empty unless an allowance was given, which is then worth showing.
	if (parts.empty())
		return allow_loss ? "; nothing lost (up to " + n(allow_loss) + " losses allowed)"
				  : std::string();
	std::string s = "; lost or damaged: ";
	for (size_t i = 0; i < parts.size(); i++)
		s += (i ? ", " : "") + parts[i];
	s += allow_loss ? " (up to " + n(allow_loss) + " allowed" +
				  (mismatched_ ? ", wrong bytes never" : "") + ")"
			: std::string(" (none allowed)");
	return s;
}

std::string Accounting::verdict(uint64_t allow_loss, const std::string &ok_note) const
{
	std::string what = delivery() + loss_text(allow_loss);
	// Tested before ok(), so a grab cut short by a signal is reported as interrupted and not as
	// failed.
	if (interrupted_ && !all_delivered())
		return "INTERRUPTED: " + what + ", before a signal ended the grab" +
		       (first_.empty() ? std::string() : "; first: " + first_);
	if (ok(allow_loss))
		return "OK: " + what + ok_note + (interrupted_ && asked_ == 0 ? ", until interrupted" : "");
	// A grab can fail with no problem recorded, by ending short or delivering nothing; the
	// branches below then supply the reason.
	std::string s = "FAILED: " + what + "; first: ";
	if (!first_.empty())
		s += first_;
	else if (!all_delivered())
		s += "only " + std::to_string(delivered_) + " of " + std::to_string(asked_) +
		     " frames delivered";
	else
		s += "no frame delivered";
	return s;
}

int Accounting::exit_status(uint64_t allow_loss) const
{
	// The same tests in the same order as verdict(), so the status agrees with the printed word.
	if (interrupted_ && !all_delivered())
		return 130;
	return ok(allow_loss) ? 0 : 1;
}

} // namespace zqgev
