// zqgev camsim --gvcp-device: camsim as a GigE Vision device that a
// controller (zqgev grab --camera, Aravis) discovers, sets up and starts.
#pragma once

#include <iosfwd>

#include "camsim_cmd.h"

namespace zqgev::tools {

// Serves until interrupted; 0, 1 on a failure, 2 on bad settings.
int run_camsim_device(const CamsimOptions &o, std::ostream &out, std::ostream &err);

} // namespace zqgev::tools
