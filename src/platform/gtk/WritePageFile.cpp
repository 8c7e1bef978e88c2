// The page file on a POSIX file system: written to a file of its own in the
// same folder, flushed, then renamed over the old one. Until it is placed
// the file has no name (O_TMPFILE), so a program ended meanwhile leaves
// nothing behind; where the file system cannot make such a file, it has a
// temporary name instead.
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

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

// A temporary name beside `path`, the Xs to be replaced.
std::string TemporaryPattern(const std::string& path) {
  g_autofree char* dir = g_path_get_dirname(path.c_str());
  g_autofree char* base = g_path_get_basename(path.c_str());
  g_autofree char* temp = g_strdup_printf("%s/.%s.XXXXXX", dir, base);
  return temp;
}

// A file without a name in the folder of `path`, or -1 with errno set. Its
// name is given later through /proc, so without /proc there is none.
int UnnamedFile(const std::string& path) {
#ifdef O_TMPFILE
  if (!g_file_test("/proc/self/fd", G_FILE_TEST_IS_DIR)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  g_autofree char* dir = g_path_get_dirname(path.c_str());
  // Created with 0666 less the umask, like any file the user makes.
  return open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
  (void)path;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Whether `error` from an unnamed file says only that the file system (or
// the kernel) cannot make one, not that the folder refuses files.
bool UnnamedUnsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

}  // namespace

PreparedPageFile PreparePageFile(const std::string& path, const Lines& lines) {
  PreparedPageFile file;
  file.path = path;
  auto fail = [&](int err) {
    file.failure = WriteFailure{path, g_strerror(err)};
    return std::move(file);
  };

  std::string temp;
  int fd = UnnamedFile(path);
  if (fd < 0) {
    if (!UnnamedUnsupported(errno)) return fail(errno);
    temp = TemporaryPattern(path);
    fd = g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno);
  }

  const std::string bytes = PageFileBytes(lines);
  if (!WriteAll(fd, bytes) || fsync(fd) != 0) {
    const int err = errno;
    close(fd);
    if (!temp.empty()) g_unlink(temp.c_str());
    return fail(err);
  }
  if (temp.empty()) {
    file.handle = fd;  // named when placed
    return file;
  }
  if (close(fd) != 0) {
    const int err = errno;
    g_unlink(temp.c_str());
    return fail(err);
  }
  file.temporary = std::move(temp);
  return file;
}

std::optional<WriteFailure> PlacePageFile(PreparedPageFile& file) {
  if (file.failure) return file.failure;
  auto fail = [&](int err) {
    DiscardPageFile(file);
    return WriteFailure{file.path, g_strerror(err)};
  };
  if (file.handle >= 0) {
    // A name of its own first: a link cannot replace the old page.
    g_autofree char* source = g_strdup_printf("/proc/self/fd/%d", static_cast<int>(file.handle));
    for (int attempt = 0;; ++attempt) {
      static constexpr std::string_view kLetters =
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
      std::string temp = TemporaryPattern(file.path);
      for (auto i = temp.size() - 6; i < temp.size(); ++i) {
        temp[i] = kLetters[g_random_int_range(0, static_cast<int>(kLetters.size()))];
      }
      if (linkat(AT_FDCWD, source, AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        file.temporary = std::move(temp);
        break;
      }
      if (errno != EEXIST || attempt >= 100) return fail(errno);
    }
    close(static_cast<int>(file.handle));
    file.handle = -1;
  }
  if (g_rename(file.temporary.c_str(), file.path.c_str()) != 0) return fail(errno);
  file.temporary.clear();
  return std::nullopt;
}

void DiscardPageFile(PreparedPageFile& file) {
  if (file.handle >= 0) close(static_cast<int>(file.handle));
  file.handle = -1;
  if (!file.temporary.empty()) g_unlink(file.temporary.c_str());
  file.temporary.clear();
}

}  // namespace nolva::page
