// zqgev camsim: the simulator on a real interface, over UDP sockets.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "camsim/camsim.h"

namespace zqgev::tools {

struct CamsimOptions {
	camsim::StreamConfig stream;
	camsim::Impairments impairments;
	std::string camera_ip; // local address; empty = any
	std::string host_ip; // stream destination (required)
	unsigned host_port = 50010; // zqgev::kDefaultStreamPort
	unsigned source_port = 0;
	unsigned gvcp_port = 3956;
	std::string interface; // bind to this interface when set
	uint64_t frames = 0; // 0 = until interrupted
	bool progress = true;
	// For high rates: packets per sendmmsg, blocks made ahead in threads.
	unsigned batch = 8;
	unsigned prefetch = 0;
};

// 0 when every block was sent (or, with frames 0, until a signal), 1 on
// a failure, 2 on bad settings, 130 when a signal ended it before the
// blocks asked for were sent.
int run_camsim(const CamsimOptions &o, std::ostream &out, std::ostream &err);

} // namespace zqgev::tools
