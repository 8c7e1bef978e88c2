// How much work the processes a process started have done: the evidence that
// a starting web engine, whose helpers are its child processes (and theirs
// in turn), is still getting on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace nolva::platform::gtk {

// The CPU time, in clock ticks, that the descendants of `root` have used so
// far: those still running, and through `root`'s own reaped-children time
// and theirs, those that ended. Zero where /proc cannot tell.
std::uint64_t DescendantsWork(pid_t root);

// The CPU time in a /proc/PID/stat line: its own (`self`) or that of the
// children it reaped; zero for a line that cannot be read.
struct StatTimes {
  std::uint64_t self = 0;
  std::uint64_t reaped = 0;
};
StatTimes ParseStatTimes(const std::string& line);

}  // namespace nolva::platform::gtk
