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

// The engine's helpers among the children of `root`: those named as its
// helpers are (WebKitWebProcess, WebKitNetworkProcess, ...), or started
// from a file of that name (a script standing in for one, the sandbox
// starting one). Never a program started for the user (the default browser
// a link opened).
std::vector<pid_t> EngineChildren(pid_t root);

// Ends `roots` and every process below them, stopped ones included: all of
// them are stopped first, so that none can start another or leave its
// children to another parent meanwhile, then killed.
void EndProcessTrees(const std::vector<pid_t>& roots);

// Ends what of the engine's helpers below `root` cannot end by itself: a
// stopped process among them, with what it started. The others end as the
// program's connections to them close (WebKit's helpers do, however busy
// their main thread), and are left to do so; a stop sent to one of them
// and not yet taken is cancelled.
void EndStoppedEngineHelpers(pid_t root);

// The CPU time in a /proc/PID/stat line: its own (`self`) or that of the
// children it reaped; zero for a line that cannot be read.
struct StatTimes {
  std::uint64_t self = 0;
  std::uint64_t reaped = 0;
};
StatTimes ParseStatTimes(const std::string& line);

// The state letter of a /proc/PID/stat line (R, S, D, T, t, Z ...); zero
// for a line that cannot be read.
char ParseStatState(const std::string& line);

// The descendants of `root` whose name (/proc/PID/comm) starts with `name`.
std::vector<pid_t> DescendantsNamed(pid_t root, std::string_view name);

// What /proc tells of the main thread of a process at one look.
struct ThreadLook {
  char state = 0;              // its state letter; zero: gone, or unreadable
  std::uint64_t ticks = 0;     // CPU time used so far, in clock ticks
  std::uint64_t switches = 0;  // context switches so far, voluntary or not
  // Asleep in a system call other than those an event loop waits for its
  // next event in (a lock, a synchronous request's answer); false where the
  // call cannot be read.
  bool outsideEventWait = false;
};
ThreadLook LookAtMainThread(pid_t pid);

// Whether the system call numbered first in a /proc/PID/syscall text is
// one an event loop waits in (poll, epoll, select); nothing for a text
// without one (the thread running, or the file unreadable).
std::optional<bool> ParseEventWait(const std::string& syscall);

}  // namespace nolva::platform::gtk
