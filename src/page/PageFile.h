// The page file: a template's lines as UTF-8 with a byte-order mark, every
// line (the last one too) followed by CR LF.
#pragma once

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

// Creates or replaces `path` with the page file for `lines`. The new content
// goes to a temporary file in the same folder that is then renamed over the
// old one, so a reader sees either the old page or the new one, never a
// part. On failure nothing is left behind and the old file is untouched.
std::optional<WriteFailure> WritePageFile(const std::string& path, const Lines& lines);

}  // namespace nolva::page
