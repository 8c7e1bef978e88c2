// The page file: a template's lines as UTF-8 with a byte-order mark, every
// line (the last one too) followed by CR LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolva::page {

using Lines = std::vector<std::string>;

inline constexpr const char* kPageFileName = "Nolva.html";

// Splits stored template text into its lines. A final line break ends the
// last line rather than starting an empty one.
Lines SplitLines(std::string_view text);

// The exact bytes of the page file for `lines`.
std::string PageFileBytes(const Lines& lines);

struct WriteFailure {
  std::string path;
  std::string reason;  // the system's words, e.g. "Permission denied"
};

// A page file written and flushed to disk, but not yet in its place. The
// system removes it if the program ends before it is placed, however it
// ends: it has no name yet (Linux), or is marked to be deleted once closed
// (Windows). Where the file system offers neither, it has a temporary name
// beside its place.
class PreparedPageFile {
 public:
  PreparedPageFile() = default;
  PreparedPageFile(PreparedPageFile&& other) noexcept;
  PreparedPageFile& operator=(PreparedPageFile&& other) noexcept;
  PreparedPageFile(const PreparedPageFile&) = delete;
  PreparedPageFile& operator=(const PreparedPageFile&) = delete;
  ~PreparedPageFile();  // discards it unless placed

  std::string path;                     // its place
  std::optional<WriteFailure> failure;  // why it could not be prepared
  std::intptr_t handle = -1;            // the open file, -1 when none
  std::string temporary;                // its temporary name, if it has one
};

// Writes the page file for `lines` and flushes it to disk, for `path`;
// `path` itself is not touched.
PreparedPageFile PreparePageFile(const std::string& path, const Lines& lines);

// Puts a prepared page file in place of `path` in one step, so a reader sees
// either the old page or the new one, never a part. Gives the preparation's
// failure or its own; on failure nothing is left behind and the old file is
// untouched.
std::optional<WriteFailure> PlacePageFile(PreparedPageFile& file);

// Removes a prepared page file that will not be placed.
void DiscardPageFile(PreparedPageFile& file);

// Creates or replaces `path` with the page file for `lines`: prepared, then
// placed.
std::optional<WriteFailure> WritePageFile(const std::string& path, const Lines& lines);

}  // namespace nolva::page
