#pragma once
// With QUILLFERN_STARTUP_TRACE=<file>, each step of start-up appends "<wall-clock ms> <step>" to
// that file, so a benchmark can line them up with the moment it started the program. Without it
// a mark costs one check of a flag.
namespace qf {

void startup_mark(const char* step);
bool startup_traced();

}  // namespace qf
