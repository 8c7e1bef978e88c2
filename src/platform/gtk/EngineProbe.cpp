#include "platform/gtk/EngineProbe.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/gtk/ProcessWork.h"

// This program's own ELF header, placed by the linker.
extern "C" __attribute__((visibility("hidden"))) const ElfW(Ehdr) __ehdr_start;  // NOLINT

namespace nolva::platform::gtk {

namespace {

// The descriptor numbers the helper is told about.
constexpr int kChildIpcFd = 3;
constexpr int kChildPidFd = 4;

bool MakeSocketPair(int fds[2]) {
  return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
}

// Runs in the helper between fork and exec: the kernel kills it when the
// program goes. A program already gone before that was set leaves the
// helper with another parent, and the helper leaves at once.
void EndWithParent(gpointer parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) _exit(127);
}

}  // namespace

namespace {

constexpr std::string_view kHelperFolderName = "/webkit2gtk-4.1";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string RealPath(const char* path) {
  g_autofree char* real = realpath(path, nullptr);
  return real != nullptr ? real : path;
}

// Where the .rodata section of the ELF file `fd` lies, if its section
// headers say.
std::optional<std::pair<off_t, size_t>> ReadOnlyDataSection(int fd, off_t fileSize) {
  auto readAt = [fd](void* to, size_t size, off_t at) {
    return pread(fd, to, size, at) == static_cast<ssize_t>(size);
  };
  ElfW(Ehdr) header{};
  if (!readAt(&header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_shentsize != sizeof(ElfW(Shdr)) || header.e_shstrndx >= header.e_shnum) {
    return std::nullopt;
  }
  std::vector<ElfW(Shdr)> sections(header.e_shnum);
  if (!readAt(sections.data(), sections.size() * sizeof(ElfW(Shdr)),
              static_cast<off_t>(header.e_shoff))) {
    return std::nullopt;
  }
  const ElfW(Shdr)& names = sections[header.e_shstrndx];
  if (names.sh_size == 0 || names.sh_size > 1 << 20) return std::nullopt;
  std::string table(names.sh_size, '\0');
  if (!readAt(table.data(), table.size(), static_cast<off_t>(names.sh_offset))) return std::nullopt;
  table.back() = '\0';
  for (const auto& section : sections) {
    if (section.sh_type != SHT_PROGBITS || section.sh_name >= table.size() ||
        std::strcmp(table.c_str() + section.sh_name, ".rodata") != 0) {
      continue;
    }
    if (section.sh_offset + section.sh_size > static_cast<uintmax_t>(fileSize)) return std::nullopt;
    return std::pair{static_cast<off_t>(section.sh_offset), static_cast<size_t>(section.sh_size)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> HelperFoldersNamedIn(std::string_view data) {
  std::vector<std::string> folders;
  const std::string ending = std::string(kHelperFolderName) + '\0';
  for (auto at = data.find(ending); at != std::string_view::npos;
       at = data.find(ending, at + ending.size())) {
    // Back to the string's start: the byte after the NUL before it.
    const auto before = data.rfind('\0', at);
    const auto start = before == std::string_view::npos ? 0 : before + 1;
    const std::string_view folder = data.substr(start, at + kHelperFolderName.size() - start);
    const bool path =
        folder.front() == '/' && std::all_of(folder.begin(), folder.end(), [](char c) {
          return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
        });
    if (path && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.emplace_back(folder);
    }
  }
  return folders;
}

std::string HelperFolderFor(const std::string& library, const std::vector<std::string>& named,
                            const std::string& buildTime) {
  std::vector<std::string> candidates = named;
  const auto slash = library.rfind('/');
  if (!library.empty() && library.front() == '/' && slash != std::string::npos) {
    const std::string folder = library.substr(0, slash);
    candidates.push_back(folder + std::string(kHelperFolderName));
    const auto up = folder.rfind('/');
    if (up != std::string::npos) {
      candidates.push_back(folder.substr(0, up) + "/libexec" + std::string(kHelperFolderName));
    }
  }
  candidates.push_back(buildTime);
  for (const auto& candidate : candidates) {
    if (!candidate.empty() &&
        g_file_test((candidate + "/WebKitWebProcess").c_str(), G_FILE_TEST_EXISTS)) {
      return candidate;
    }
  }
  return {};
}

LoadedEngine FindLoadedEngine() {
  struct Found {
    LoadedEngine engine;
    std::vector<std::pair<off_t, size_t>> readOnly;  // the WebKit file's read-only data
  } found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto& seen = *static_cast<Found*>(data);
        if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
        const std::string_view name = info->dlpi_name;
        const std::string_view file = name.substr(name.rfind('/') + 1);
        const bool webkit = StartsWith(file, "libwebkit2gtk-4.1.so");
        if (!webkit && !StartsWith(file, "libjavascriptcoregtk-4.1.so")) return 0;
        seen.engine.libraries.push_back(RealPath(info->dlpi_name));
        if (!webkit || !seen.engine.webkit.empty()) return 0;
        seen.engine.webkit = seen.engine.libraries.back();
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & (PF_W | PF_X)) != 0) continue;
          seen.readOnly.emplace_back(static_cast<off_t>(segment.p_offset),
                                      static_cast<size_t>(segment.p_filesz));
        }
        return 0;
      },
      &found);
  // The helper folder WebKit was built with is a string in its read-only
  // data: its .rodata section, or else anywhere in its read-only segments.
  // Looked for in a mapping of the file made for it and gone after: reading
  // it where the library is loaded would keep some twenty megabytes of pages
  // the program itself never needs in its memory.
  const int fd = found.engine.webkit.empty()
                     ? -1
                     : open(found.engine.webkit.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat file {};
  if (fd < 0 || fstat(fd, &file) != 0) {
    if (fd >= 0) close(fd);
    return found.engine;
  }
  if (const auto section = ReadOnlyDataSection(fd, file.st_size)) found.readOnly = {*section};
  const auto page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
  for (const auto& [offset, size] : found.readOnly) {
    // A file cut shorter since it was loaded is not read past its end.
    if (size == 0 || offset < 0 || offset + static_cast<off_t>(size) > file.st_size) continue;
    const off_t start = offset - offset % page;
    const auto length = size + static_cast<size_t>(offset - start);
    void* mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, start);
    if (mapped == MAP_FAILED) continue;
    const std::string_view bytes(static_cast<const char*>(mapped) + (offset - start), size);
    for (auto& folder : HelperFoldersNamedIn(bytes)) {
      if (std::find(found.engine.named.begin(), found.engine.named.end(), folder) ==
          found.engine.named.end()) {
        found.engine.named.push_back(std::move(folder));
      }
    }
    munmap(mapped, length);
  }
  close(fd);
  return found.engine;
}

// How a helper can be checked, from its first bytes. The kernel runs only a
// program of the system's own format or a script with an interpreter line;
// anything else fails with ENOEXEC, and GLib's spawn then hands the file to
// /bin/sh, which would run a cut-short program's bytes as commands. Such a
// file is broken and never started.
struct HelperFile {
  enum class Kind { Broken, Script, Program } kind = Kind::Broken;
  // With Program: the dynamic loader it names; empty for a static one.
  std::string loader;
};

HelperFile InspectHelper(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  auto readAt = [fd](void* to, size_t size, off_t at) {
    return pread(fd, to, size, at) == static_cast<ssize_t>(size);
  };
  HelperFile found;
  // A program helper must be built for this program's own machine.
  ElfW(Ehdr) header{};
  const ssize_t got = pread(fd, &header, sizeof header, 0);
  if (got >= 2 && std::memcmp(&header, "#!", 2) == 0) {
    found.kind = HelperFile::Kind::Script;
  } else if (got == static_cast<ssize_t>(sizeof header) &&
             std::memcmp(header.e_ident, __ehdr_start.e_ident, EI_VERSION + 1) == 0 &&
             header.e_machine == __ehdr_start.e_machine &&
             (header.e_type == ET_EXEC || header.e_type == ET_DYN) &&
             header.e_phentsize == sizeof(ElfW(Phdr)) && header.e_phnum > 0) {
    found.kind = HelperFile::Kind::Program;
    for (unsigned i = 0; i < header.e_phnum && found.kind == HelperFile::Kind::Program; ++i) {
      ElfW(Phdr) segment{};
      if (!readAt(&segment, sizeof segment,
                  static_cast<off_t>(header.e_phoff + i * sizeof(ElfW(Phdr))))) {
        found.kind = HelperFile::Kind::Broken;
        break;
      }
      if (segment.p_type != PT_INTERP) continue;
      std::string name(segment.p_filesz, '\0');
      if (segment.p_filesz == 0 || segment.p_filesz > 4096 ||
          !readAt(name.data(), name.size(), static_cast<off_t>(segment.p_offset))) {
        found.kind = HelperFile::Kind::Broken;
        break;
      }
      found.loader = name.c_str();  // up to its terminating NUL
    }
  }
  close(fd);
  return found;
}

std::string FilesIdentity(const std::vector<std::string>& paths) {
  std::string identity;
  for (const auto& path : paths) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    g_autofree char* line = g_strdup_printf(
        "%s %ju %ju %jd %jd.%09ld %jd.%09ld\n", path.c_str(), static_cast<uintmax_t>(st.st_dev),
        static_cast<uintmax_t>(st.st_ino), static_cast<intmax_t>(st.st_size),
        static_cast<intmax_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
        static_cast<intmax_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    identity += line;
  }
  return identity;
}

EngineProbe::EngineProbe(const std::vector<std::string>& helpers,
                         const std::vector<std::string>& libraries, std::string memory)
    : helperPaths_(helpers), libraries_(libraries), memory_(std::move(memory)) {
  std::vector<std::string> files = helpers;
  files.insert(files.end(), libraries.begin(), libraries.end());
  identity_ = FilesIdentity(files);
  if (helpers.empty()) {
    result_ = Result::Ready;
    return;
  }
  if (!memory_.empty() && !identity_.empty()) {
    g_autofree char* known = nullptr;
    if (g_file_get_contents(memory_.c_str(), &known, nullptr, nullptr) && identity_ == known) {
      result_ = Result::Ready;
      return;
    }
  }
  Spawn(helpers);
}

bool EngineProbe::Changed() const {
  std::vector<std::string> files = helperPaths_;
  files.insert(files.end(), libraries_.begin(), libraries_.end());
  return FilesIdentity(files) != identity_;
}

std::unique_ptr<EngineProbe> EngineProbe::Again() const {
  return std::make_unique<EngineProbe>(helperPaths_, libraries_, memory_);
}

void EngineProbe::Spawn(const std::vector<std::string>& helpers) {
  helpers_.resize(helpers.size());
  bool spawnFailed = false;
  for (size_t i = 0; i < helpers.size(); ++i) {
    Helper& helper = helpers_[i];
    helper.owner = this;
    const HelperFile file = InspectHelper(helpers[i]);
    if (file.kind == HelperFile::Kind::Broken) {
      spawnFailed = true;
      break;
    }
    if (!file.loader.empty()) {
      if (!Trace(helper, file.loader, helpers[i])) {
        spawnFailed = true;
        break;
      }
      continue;
    }
    int ipc[2];
    int pid[2];
    if (!MakeSocketPair(ipc)) {
      spawnFailed = true;
      break;
    }
    if (!MakeSocketPair(pid)) {
      close(ipc[0]);
      close(ipc[1]);
      spawnFailed = true;
      break;
    }
    const int on = 1;
    setsockopt(pid[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    helper.ipcFd = ipc[0];
    helper.pidFd = pid[0];

    // What a helper says while it is only being checked is nobody's concern.
    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                                G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    g_subprocess_launcher_set_child_setup(launcher, &EndWithParent, GINT_TO_POINTER(getpid()),
                                          nullptr);
    g_subprocess_launcher_take_fd(launcher, ipc[1], kChildIpcFd);
    g_subprocess_launcher_take_fd(launcher, pid[1], kChildPidFd);
    const std::string ipcArg = std::to_string(kChildIpcFd);
    const std::string pidArg = std::to_string(kChildPidFd);
    const char* argv[] = {helpers[i].c_str(), "1", ipcArg.c_str(), pidArg.c_str(), nullptr};
    g_autoptr(GError) error = nullptr;
    helper.process = g_subprocess_launcher_spawnv(launcher, argv, &error);
    if (helper.process == nullptr) {
      spawnFailed = true;
      break;
    }
    helper.watch =
        g_unix_fd_add(helper.pidFd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      &EngineProbe::OnPidSocket, &helper);
  }
  if (spawnFailed) {
    // Reported from the main loop like every other outcome.
    failedIdle_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* probe = static_cast<EngineProbe*>(self);
          probe->failedIdle_ = 0;
          probe->Finish(Result::Broken);
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

bool EngineProbe::Trace(Helper& helper, const std::string& loader, const std::string& path) {
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
  g_subprocess_launcher_set_child_setup(launcher, &EndWithParent, GINT_TO_POINTER(getpid()),
                                        nullptr);
  // The loader itself lists what the helper needs; the helper never runs.
  const char* argv[] = {loader.c_str(), "--list", path.c_str(), nullptr};
  helper.process = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
  if (helper.process == nullptr) return false;
  helper.cancellable = g_cancellable_new();
  g_subprocess_communicate_utf8_async(helper.process, nullptr, helper.cancellable,
                                      &EngineProbe::OnTraced, &helper);
  return true;
}

void EngineProbe::OnTraced(GObject* process, GAsyncResult* result, gpointer data) {
  g_autofree char* out = nullptr;
  g_autoptr(GError) error = nullptr;
  const bool read =
      g_subprocess_communicate_utf8_finish(G_SUBPROCESS(process), result, &out, nullptr, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // the probe is gone
  auto& helper = *static_cast<Helper*>(data);
  // The loader lists "name => not found" for a library it cannot find, and
  // fails outright on a file it cannot load at all.
  const bool healthy = read && g_subprocess_get_if_exited(G_SUBPROCESS(process)) &&
                       g_subprocess_get_exit_status(G_SUBPROCESS(process)) == 0 && out != nullptr &&
                       std::strstr(out, "not found") == nullptr;
  helper.owner->Settle(helper, healthy);
}

EngineProbe::~EngineProbe() {
  if (failedIdle_ != 0) g_source_remove(failedIdle_);
  for (auto& helper : helpers_) Release(helper, true);
}

gboolean EngineProbe::OnPidSocket(gint fd, GIOCondition, gpointer data) {
  auto& helper = *static_cast<Helper*>(data);
  char byte = 0;
  ssize_t n;
  do {
    n = recv(fd, &byte, 1, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
  helper.watch = 0;  // removed by returning G_SOURCE_REMOVE
  helper.owner->Settle(helper, n == 1);
  return G_SOURCE_REMOVE;
}

void EngineProbe::Settle(Helper& helper, bool healthy) {
  helper.reported = true;
  // A healthy helper ends by itself once its sockets close.
  Release(helper, !healthy);
  if (!healthy) {
    Finish(Result::Broken);
  } else if (std::all_of(helpers_.begin(), helpers_.end(),
                         [](const Helper& h) { return h.reported; })) {
    Finish(Result::Ready);
  }
}

void EngineProbe::Finish(Result result) {
  if (result_ != Result::Pending) return;
  result_ = result;
  if (!memory_.empty()) {
    if (result == Result::Ready && !identity_.empty()) {
      g_autofree char* dir = g_path_get_dirname(memory_.c_str());
      g_mkdir_with_parents(dir, 0700);
      g_file_set_contents(memory_.c_str(), identity_.c_str(), -1, nullptr);
    } else {
      g_unlink(memory_.c_str());
    }
  }
  if (result == Result::Broken) {
    for (auto& helper : helpers_) Release(helper, true);
  }
  if (done_) done_(result);
}

void EngineProbe::Abandon() {
  if (result_ != Result::Pending) return;
  done_ = nullptr;
  Finish(Result::Broken);
}

void EngineProbe::Release(Helper& helper, bool kill) {
  if (helper.watch != 0) g_source_remove(helper.watch);
  helper.watch = 0;
  if (helper.cancellable != nullptr) {
    g_cancellable_cancel(helper.cancellable);
    g_clear_object(&helper.cancellable);
  }
  if (helper.ipcFd >= 0) close(helper.ipcFd);
  if (helper.pidFd >= 0) close(helper.pidFd);
  helper.ipcFd = helper.pidFd = -1;
  if (helper.process != nullptr) {
    // A helper may have started processes of its own (a script standing in
    // for one): they end with it.
    const char* pid = kill ? g_subprocess_get_identifier(helper.process) : nullptr;
    if (pid != nullptr) EndProcessTrees({static_cast<pid_t>(std::atoi(pid))});
    if (kill) g_subprocess_force_exit(helper.process);
    // GSubprocess reaps the child itself, also after the last unref.
    g_clear_object(&helper.process);
  }
}

}  // namespace nolva::platform::gtk
