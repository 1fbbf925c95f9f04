#pragma once
// Assembles the application on the desktop web host and runs its loop.

namespace qf::app {

// Builds the application (its windows, the page bridge, the platform) and runs the event loop
// on the calling thread until the program quits; returns the exit code. Launch arguments such
// as "--hidden" are read by setup.
int run(int argc, char** argv);

}  // namespace qf::app
