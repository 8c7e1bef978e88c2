// The page file on a POSIX file system: written to a temporary file in the
// same folder, flushed, then renamed over the old one.
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>

#include "page/PageFile.h"

namespace nolva::page {

namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<WriteFailure> WritePageFile(const std::string& path, const Lines& lines) {
  g_autofree char* dir = g_path_get_dirname(path.c_str());
  g_autofree char* base = g_path_get_basename(path.c_str());
  g_autofree char* temp = g_strdup_printf("%s/.%s.XXXXXX", dir, base);

  auto fail = [&](int err) { return WriteFailure{path, g_strerror(err)}; };

  // Created with 0666 less the umask, like any file the user makes.
  const int fd = g_mkstemp_full(temp, O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);

  const std::string bytes = PageFileBytes(lines);
  if (!WriteAll(fd, bytes) || fsync(fd) != 0) {
    const int err = errno;
    close(fd);
    g_unlink(temp);
    return fail(err);
  }
  if (close(fd) != 0) {
    const int err = errno;
    g_unlink(temp);
    return fail(err);
  }
  if (g_rename(temp, path.c_str()) != 0) {
    const int err = errno;
    g_unlink(temp);
    return fail(err);
  }
  return std::nullopt;
}

}  // namespace nolva::page
