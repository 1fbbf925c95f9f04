#pragma once
// The sharing switch: starting and stopping the phone server, and storing the choice.
#include "common/result.h"
#include "share/share_state.h"

namespace qf::share {

// Starts the phone server unless one runs. Error: "Couldn't start sharing: {cause}".
Status start_share_server(Share& share);

// Switches sharing on (the server must start) or off (new connections are refused at once,
// answers in flight finish), and writes "share.json" either way.
Status set_sharing(Share& share, bool on);

// The port the running server listens on; 0 when none runs.
int share_server_port(Share& share);

}  // namespace qf::share
