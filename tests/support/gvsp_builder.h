// The tests build GVSP packets and blocks with the GVSP kit (gvsp/); its
// names are reached under the tests' namespace too, zqt::make_leader and
// so on.
#pragma once

#include "gvsp/packet.h"
#include "gvsp/pixel.h"

namespace zqt {
using namespace ::gvsp;
namespace pixfmt = ::gvsp::pixel;
} // namespace zqt
