// Ethernet/IPv4/UDP frames around GVSP packets and the resend commands the
// module transmits: the GVSP kit's, under the tests' namespace.
#pragma once

#include "gvsp/frame.h"
#include "gvsp_builder.h"
