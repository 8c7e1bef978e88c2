// How much work the processes a process started have done: the evidence that
// a starting web engine, whose helpers are its child processes (and theirs
// in turn), is still getting on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolva::platform::gtk {

// The CPU time, in clock ticks, that the descendants of `root` have used so
// far: those still running, and through `root`'s own reaped-children time
// and theirs, those that ended. Zero where /proc cannot tell.
std::uint64_t DescendantsWork(pid_t root);

// The bytes that the descendants of `root` whose name (as /proc/PID/comm
// has it, at most 15 characters) starts with `name` have read so far, from
// files, pipes and sockets alike: the evidence that a helper of the engine
// still receives what it does not report. Nothing where none of them can
// be read.
std::optional<std::uint64_t> DescendantsRead(pid_t root, std::string_view name);

// The "rchar" figure of a /proc/PID/io text.
std::optional<std::uint64_t> ParseReadChars(const std::string& io);

// The processes below `root`, children first found first.
std::vector<pid_t> Descendants(pid_t root);

// The CPU time in a /proc/PID/stat line: its own (`self`) or that of the
// children it reaped; zero for a line that cannot be read.
struct StatTimes {
  std::uint64_t self = 0;
  std::uint64_t reaped = 0;
};
StatTimes ParseStatTimes(const std::string& line);

}  // namespace nolva::platform::gtk
