#pragma once
// The two ways the learning memo tells that an input has not moved since it was used: a file by
// what a stat showed, a text by its size and SHA-256 (a weaker hash could let two different texts
// pass for one and skip a rebuild that was due).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "drel-platform/file_stamp.h"

namespace drel::sync {

// Enough of a text to tell that it has not changed since it was seen.
struct TextPrint {
  std::size_t size = 0;
  std::array<std::uint8_t, 32> digest{};
  bool operator==(const TextPrint&) const = default;
};

TextPrint text_print(std::string_view text);

// A file as one stat saw it (none when missing), and the wall clock just before.
struct FileSight {
  std::optional<platform::FileStamp> stamp;
  std::int64_t at_ns = 0;
  bool known = true;  // false when the stat failed for another reason than a missing file
};

// Whether `now` shows the file still as `before` saw it: the same stamp, with times settled
// before that sight (or missing both times).
bool same_file(const FileSight& before, const FileSight& now);

}  // namespace drel::sync
