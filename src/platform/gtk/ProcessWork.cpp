#include "platform/gtk/ProcessWork.h"

#include <sys/syscall.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace nolva::platform::gtk {

namespace {

// Empty where the file cannot be read, also when its process ends between
// the open and the read (the read fails with ESRCH): the stream insertion
// takes the buffer's failure as its own failbit, it does not throw.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every thread of `pid` lists the children it started.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;  // a process that ended meanwhile has none
  std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error);
  for (; !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
    std::istringstream list(ReadFile(task->path() / "children"));
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

StatTimes TimesOf(pid_t pid) {
  return ParseStatTimes(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
}

std::string NameOf(pid_t pid) {
  std::string name = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Whether `pid` is stopped (by a signal, or by a tracer).
bool Stopped(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'T' || stat[close + 2] == 't');
}

bool IsEngineHelper(pid_t pid) {
  static constexpr std::string_view kHelpers[] = {"WebKitWebProcess", "WebKitNetworkProcess",
                                                  "WebKitGPUProcess"};
  const std::string name = NameOf(pid);
  if (name.starts_with("WebKit")) return true;
  // The arguments, NUL-separated: a script or the sandbox names the helper.
  const std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::istringstream args(cmdline);
  for (std::string arg; std::getline(args, arg, '\0');) {
    const std::string_view base = std::string_view(arg).substr(arg.rfind('/') + 1);
    if (std::find(std::begin(kHelpers), std::end(kHelpers), base) != std::end(kHelpers)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> ParseReadChars(const std::string& io) {
  static constexpr std::string_view kField = "rchar:";
  std::istringstream lines(io);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kField)) continue;
    std::istringstream value(line.substr(kField.size()));
    std::uint64_t bytes = 0;
    if (value >> bytes) return bytes;
  }
  return std::nullopt;
}

std::vector<pid_t> Descendants(pid_t root) {
  std::vector<pid_t> found;
  std::set<pid_t> seen{root};
  std::vector<pid_t> pending = ChildrenOf(root);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const pid_t pid = pending[i];
    if (!seen.insert(pid).second) continue;
    found.push_back(pid);
    for (const pid_t child : ChildrenOf(pid)) pending.push_back(child);
  }
  return found;
}

std::optional<std::uint64_t> DescendantsRead(pid_t root, std::string_view name) {
  std::optional<std::uint64_t> total;
  for (const pid_t pid : Descendants(root)) {
    if (!NameOf(pid).starts_with(name)) continue;
    const auto read = ParseReadChars(ReadFile("/proc/" + std::to_string(pid) + "/io"));
    if (read) total = total.value_or(0) + *read;
  }
  return total;
}

std::vector<pid_t> EngineChildren(pid_t root) {
  std::vector<pid_t> helpers;
  for (const pid_t child : ChildrenOf(root)) {
    if (IsEngineHelper(child)) helpers.push_back(child);
  }
  return helpers;
}

void EndProcessTrees(const std::vector<pid_t>& roots) {
  // Stopped top down, and looked at again until no new one appears: a
  // stopped process neither starts another nor ends and leaves its own.
  std::set<pid_t> stopped;
  for (bool more = true; more;) {
    more = false;
    std::vector<pid_t> all = roots;
    for (const pid_t root : roots) {
      for (const pid_t pid : Descendants(root)) all.push_back(pid);
    }
    for (const pid_t pid : all) {
      if (stopped.insert(pid).second) {
        kill(pid, SIGSTOP);
        more = true;
      }
    }
  }
  // SIGKILL ends a stopped process too.
  for (const pid_t pid : stopped) kill(pid, SIGKILL);
}

void EndStoppedEngineHelpers(pid_t root) {
  std::vector<pid_t> stopped;
  for (const pid_t helper : EngineChildren(root)) {
    std::vector<pid_t> tree = Descendants(helper);
    tree.insert(tree.begin(), helper);
    for (const pid_t pid : tree) {
      if (Stopped(pid)) {
        stopped.push_back(pid);
      } else {
        // A stop on its way (sent, not yet taken) is cancelled.
        kill(pid, SIGCONT);
      }
    }
  }
  if (!stopped.empty()) EndProcessTrees(stopped);
}

StatTimes ParseStatTimes(const std::string& line) {
  // "pid (name) state ppid ...": the name may hold blanks and parentheses;
  // the fields after the last ')' are counted from the state, the third.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  std::uint64_t times[4] = {};  // utime, stime, cutime, cstime: fields 14 to 17
  for (int number = 3; number <= 17 && fields >> field; ++number) {
    if (number < 14) continue;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size()) return {};
    times[number - 14] = value;
  }
  return {times[0] + times[1], times[2] + times[3]};
}

char ParseStatState(const std::string& line) {
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

std::vector<pid_t> DescendantsNamed(pid_t root, std::string_view name) {
  std::vector<pid_t> named;
  for (const pid_t pid : Descendants(root)) {
    if (NameOf(pid).starts_with(name)) named.push_back(pid);
  }
  return named;
}

std::optional<bool> ParseEventWait(const std::string& syscall) {
  std::istringstream fields(syscall);
  long number = -1;
  if (!(fields >> number) || number < 0) return std::nullopt;  // "running", or nothing
  static constexpr long kWaits[] = {
#ifdef SYS_poll
      SYS_poll,
#endif
#ifdef SYS_select
      SYS_select,
#endif
#ifdef SYS_epoll_wait
      SYS_epoll_wait,
#endif
#ifdef SYS_epoll_pwait2
      SYS_epoll_pwait2,
#endif
      SYS_ppoll,
      SYS_pselect6,
      SYS_epoll_pwait,
  };
  return std::find(std::begin(kWaits), std::end(kWaits), number) != std::end(kWaits);
}

ThreadLook LookAtMainThread(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  const std::string stat = ReadFile(task + "/stat");
  ThreadLook look;
  look.state = ParseStatState(stat);
  if (look.state == 0) return look;
  look.ticks = ParseStatTimes(stat).self;
  std::istringstream status(ReadFile(task + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("voluntary_ctxt_switches:") &&
        !line.starts_with("nonvoluntary_ctxt_switches:")) {
      continue;
    }
    std::istringstream value(line.substr(line.find(':') + 1));
    std::uint64_t count = 0;
    if (value >> count) look.switches += count;
  }
  if (look.state == 'S' || look.state == 'D') {
    look.outsideEventWait = ParseEventWait(ReadFile(task + "/syscall")) == std::optional(false);
  }
  return look;
}

std::uint64_t DescendantsWork(pid_t root) {
  std::uint64_t ticks = TimesOf(root).reaped;
  std::set<pid_t> seen{root};
  std::vector<pid_t> pending = ChildrenOf(root);
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!seen.insert(pid).second) continue;
    const StatTimes times = TimesOf(pid);
    ticks += times.self + times.reaped;
    for (const pid_t child : ChildrenOf(pid)) pending.push_back(child);
  }
  return ticks;
}

}  // namespace nolva::platform::gtk
