#pragma once
// The loop that drives a c-ares channel on a blocking thread, shared by every lookup of the driver.

#include <ares.h>

namespace vantudb::runtime::resolver {

// Runs the channel until its queries have ended. poll() rather than select(), which cannot watch
// a descriptor above FD_SETSIZE.
void drive_channel(ares_channel channel);

}  // namespace vantudb::runtime::resolver
