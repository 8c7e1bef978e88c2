/*
 * Builds the page file's bytes from template lines, and ties a prepared file to its object. Moves
 * hand over the open handle and temporary name, and destruction discards the file.
 */
#include "page/PageFile.h"

#include <utility>

namespace nolva::page {

Lines SplitLines(std::string_view text) {
  Lines lines;
  while (!text.empty()) {
    // Without a newline, find gives npos, and substr keeps the rest. "a\nb" gives "a" and "b";
    // "a\n" gives only "a".
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string PageFileBytes(const Lines& lines) {
  std::string bytes = "\xEF\xBB\xBF";
  for (const auto& line : lines) {
    bytes += line;
    bytes += "\r\n";
  }
  return bytes;
}

PreparedPageFile::PreparedPageFile(PreparedPageFile&& other) noexcept
    : path(std::move(other.path)),
      failure(std::move(other.failure)),
      handle(std::exchange(other.handle, -1)),
      temporary(std::exchange(other.temporary, {})) {}

PreparedPageFile& PreparedPageFile::operator=(PreparedPageFile&& other) noexcept {
  if (this != &other) {
    // The file this object held is discarded before the other's is taken over.
    DiscardPageFile(*this);
    path = std::move(other.path);
    failure = std::move(other.failure);
    handle = std::exchange(other.handle, -1);
    temporary = std::exchange(other.temporary, {});
  }
  return *this;
}

PreparedPageFile::~PreparedPageFile() {
  DiscardPageFile(*this);
}

std::optional<WriteFailure> WritePageFile(const std::string& path, const Lines& lines) {
  PreparedPageFile file = PreparePageFile(path, lines);
  return PlacePageFile(file);
}

}  // namespace nolva::page
