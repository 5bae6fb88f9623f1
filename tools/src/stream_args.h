// The stream and impairment options that camsim and the demo share.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "camsim/camsim.h"
#include "command.h"
#include "zqgev/zqgev.h"

namespace zqgev::tools {

// Command line options of a simulated stream, in two steps. add() binds numbers straight to the
// StreamConfig, while the payload, the pixel format and the id mode are held here until apply()
// converts them after parsing. CLI11 keeps references to the bound variables, so this object and
// the StreamConfig must outlive the parse.
struct StreamArgs {
	std::string payload = "image";
	std::string pixel_format = "Mono8";
	bool extended = false;

	// Defaults shown in the help are read as each option is added, so values preset in s must be
	// there before this call.
	void add(CLI::App *app, camsim::StreamConfig &s)
	{
		app->add_option("--payload", payload,
				"image, chunk (image with chunk data), raw, jpeg, multipart, gendc")
			->check(CLI::IsMember({"image", "chunk", "raw", "jpeg", "multipart", "gendc"}))
			->capture_default_str();
		app->add_option("--width", s.width, "image width in pixels")
			->check(CLI::Range(1u, 65535u))
			->capture_default_str();
		app->add_option("--height", s.height, "image height in lines")
			->check(CLI::Range(1u, 65535u))
			->capture_default_str();
		app->add_option("--pixel-format", pixel_format,
				pixel_format_names() + ", or a GenICam code such as 0x01080001")
			->capture_default_str();
		app->add_option("--padding-x", s.padding_x, "padding bytes after every line")
			->capture_default_str();
		app->add_option("--padding-y", s.padding_y, "padding bytes after the image")
			->capture_default_str();
		app->add_option("--packet-size", s.packet_size, "data bytes per stream packet")
			->check(CLI::Range(1u, 8964u))
			->capture_default_str();
		app->add_option("--fps", s.fps, "frame rate (0.1 to 100000)")
			->check(CLI::Range(0.1, 100000.0))
			->capture_default_str();
		app->add_flag("--extended-ids", extended,
			      "64-bit block ids and 32-bit packet ids (extended header)");
		app->add_option("--chunk-size", s.chunk_size, "chunk payload: chunk data bytes")
			->capture_default_str();
		app->add_option("--raw-size", s.raw_size, "raw payload: bytes per block (0: image size)")
			->capture_default_str();
		app->add_option("--parts", s.parts, "multipart payload: parts per block")
			->check(CLI::Range(1u, 8u))
			->capture_default_str();
	}

	// Fills what the options carried as text; throws OptionError.
	void apply(camsim::StreamConfig &s) const
	{
		auto pf = parse_pixel_format(pixel_format);
		if (!pf)
			throw OptionError{"unknown pixel format \"" + pixel_format + "\": use " +
					  pixel_format_names() +
					  " or a GenICam code such as 0x01080001"};
		if (auto why = pixel_format_problem(*pf); !why.empty())
			throw OptionError{why};
		// Comes after the format is known to be valid, so that a packed format gets a message of
		// its own.
		if (packed_pixels(*pf))
			throw OptionError{"pixel format " + pixel_format_name(*pf) +
					  " packs its pixels: camsim sends whole bytes per pixel "
					  "only"};
		s.pixel_format = *pf;
		// Dereferenced without a test because the IsMember check in add() lets no other names
		// through. A name added to that list must be known to parse_payload() too.
		s.payload = *camsim::parse_payload(payload);
		s.extended_ids = extended;
		// Checked last, since the settings are judged together once the converted values are in
		// place. The problems are joined with "; " into one message, so the user sees them in one
		// go.
		if (auto p = s.problems(); !p.empty()) {
			std::string all;
			for (const auto &x : p)
				all += (all.empty() ? "" : "; ") + x;
			throw OptionError{all};
		}
	}
};

// Binds the options straight to im, so no apply step follows; im must outlive the parse. Values
// set in im beforehand become the defaults in the help, as the view command does with a loss of
// 0.01.
inline void add_impairments(CLI::App *app, camsim::Impairments &im)
{
	// One validator serves all the probabilities: they are fractions with both ends allowed, so 1
	// per cent is 0.01 and 1.0 hits every time.
	auto prob = CLI::Range(0.0, 1.0);
	app->add_option("--loss", im.loss, "probability that a data packet is lost")
		->check(prob)
		->capture_default_str();
	app->add_option("--reorder", im.reorder, "probability that a packet comes late")
		->check(prob)
		->capture_default_str();
	// A count of places and not a probability, hence a range of its own that starts at 1.
	app->add_option("--reorder-depth", im.reorder_depth, "how many places a late packet slips")
		->check(CLI::Range(1u, 1000u))
		->capture_default_str();
	app->add_option("--block-loss", im.block_loss,
			"probability that every packet of a block is lost")
		->check(prob)
		->capture_default_str();
	app->add_option("--swap-blocks", im.block_swap,
			"probability that a block goes out after the next one")
		->check(prob)
		->capture_default_str();
	app->add_option("--duplicate", im.duplicate, "probability that a packet is sent twice")
		->check(prob)
		->capture_default_str();
	app->add_option("--leader-loss", im.leader_loss, "probability that a leader is lost")
		->check(prob)
		->capture_default_str();
	app->add_option("--trailer-loss", im.trailer_loss, "probability that a trailer is lost")
		->check(prob)
		->capture_default_str();
	app->add_option("--resend-loss", im.resend_loss,
			"probability that a retransmitted packet is lost")
		->check(prob)
		->capture_default_str();
	app->add_option("--seed", im.seed, "seed of the impairments")->capture_default_str();
}

} // namespace zqgev::tools
