// The two endpoint builders of the phone link: the Mac's and the phone's.
// Both resolve host names through the system; the caller adds the key (and
// the Mac its relay map and protocol list) and binds.
#pragma once

#include "endpoint/builder.h"

namespace tovix::net {

// Publishes its addresses so that phones can find it from its id.
endpoint::Builder mac_endpoint();
// Resolves peers' addresses from their ids and uses the default relays.
endpoint::Builder phone_endpoint();

}  // namespace tovix::net
