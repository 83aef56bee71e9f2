/*
 * Keeps each content either in memory or in a randomly named file, and hands it out again by its
 * index. hold() decides which and calls spill() for the file, whose first use sweeps out
 * leftovers. take_write() passes a content on to the batch, but the holder still owns the spilled
 * files and deletes them in its destructor, so it must outlive the batch that reads them.
 */
#include "drel-sync/engine/held_contents.h"

#include <fcntl.h>

#include <array>
#include <system_error>

#include "drel-platform/durable_file.h"
#include "drel-platform/whole_file.h"
#include "drel-sync/engine/round_texts.h"
#include "drel-utils/codec.h"
#include "drel-utils/fill.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

constexpr std::size_t kSpillRandomBytes = 12;
constexpr std::string_view kSpillSuffix = ".tmp";

}  // namespace

bool is_spill_file_name(std::string_view name) {
  if (!name.starts_with(kSpillPrefix) || !name.ends_with(kSpillSuffix)) return false;
  name.remove_prefix(kSpillPrefix.size());
  name.remove_suffix(kSpillSuffix.size());
  // Twelve random bytes make 24 hex digits. Both the length and the lower case must match, because
  // a match lets the sweep delete the file.
  return name.size() == 2 * kSpillRandomBytes && utils::hex_decode_lower(name).has_value();
}

HeldContents::HeldContents(std::filesystem::path folder, std::uint64_t memory_limit, platform::Random& random,
                           platform::FileSystem& files)
    : folder_(std::move(folder)), limit_(memory_limit), random_(random), files_(files) {}

HeldContents::~HeldContents() {
  for (const Item& item : items_) {
    if (!item.file.empty()) files_.unlink_at(AT_FDCWD, item.file.string(), 0);
  }
}

// Temporary files of a round that died before removing them.
void HeldContents::remove_leftovers() {
  // Set before the scan, so the sweep runs once per holder. It goes by name form alone, and a
  // later run would delete this holder's own files.
  cleaned_ = true;
  std::error_code error;
  // A folder that cannot be read ends the loop at once; the open in spill() then reports the
  // trouble if it persists.
  for (auto it = std::filesystem::directory_iterator(folder_, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    if (is_spill_file_name(name)) files_.unlink_at(AT_FDCWD, it->path().string(), 0);
  }
}

std::expected<std::filesystem::path, std::string> HeldContents::spill(const utils::Bytes& bytes) {
  if (!cleaned_) remove_leftovers();
  std::array<std::uint8_t, kSpillRandomBytes> random{};
  random_.fill(random);
  std::filesystem::path file =
      folder_ / (std::string(kSpillPrefix) + utils::hex_encode(random) + std::string(kSpillSuffix));
  // O_EXCL makes an existing file of the same name an error instead of overwriting it, and mode
  // 0600 keeps the contents to the owner.
  auto fd = files_.open_at(AT_FDCWD, file.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  auto failed = [](const platform::SysError& error) {
    return std::unexpected(utils::fill(round_text::kHeldFileUnwritable, error.text()));
  };
  if (!fd) return failed(fd.error());
  auto written = platform::write_all(fd->get(), bytes, files_);
  if (!written) {
    // The file is not in items_ yet, so the destructor would not remove it.
    files_.unlink_at(AT_FDCWD, file.string(), 0);
    return failed(written.error());
  }
  return file;
}

std::expected<HeldContents::Id, std::string> HeldContents::hold(utils::Bytes bytes) {
  Item item;
  // The test is on the total, not on order: with a limit of 10 and 6 bytes held, 8 more are
  // spilled, yet 4 after that still fit in memory.
  if (in_memory_ + bytes.size() <= limit_) {
    in_memory_ += bytes.size();
    item.bytes = std::move(bytes);
  } else {
    auto file = spill(bytes);
    if (!file) return std::unexpected(file.error());
    item.file = std::move(*file);
    ++spilled_count_;
  }
  items_.push_back(std::move(item));
  return items_.size() - 1;
}

FileWrite HeldContents::take_write(Id id, std::string path) {
  Item& item = items_.at(id);
  // Subtract before the move below empties the item; a spilled item has no bytes here and
  // subtracts 0. Its path is copied, not moved, so that the destructor can still delete the file.
  in_memory_ -= item.bytes.size();
  return FileWrite{std::move(path), std::move(item.bytes), item.file};
}

std::expected<utils::Bytes, std::string> HeldContents::bytes(Id id) const {
  const Item& item = items_.at(id);
  if (item.file.empty()) return item.bytes;
  return file_write_bytes(FileWrite{{}, {}, item.file});
}

}  // namespace drel::sync
