#include "drel-sync/engine/apply_journal.h"

#include <fcntl.h>

#include <charconv>

#include "drel-platform/atomic_file.h"
#include "drel-platform/whole_file.h"

namespace drel::sync {
namespace {

// The first line says whether a batch was under way; the rest is the state as a manifest.
constexpr std::string_view kSettled = "settled";
constexpr std::string_view kWriting = "writing ";
constexpr std::string_view kUnreadable = "写入进度记录已损坏";

}  // namespace

std::string apply_record_to_text(const ApplyRecord& record) {
  Manifest manifest{record.device, record.gen, record.lamport, record.files, record.nonce, {}};
  std::string head = record.writing ? std::string(kWriting) + std::to_string(*record.writing) : std::string(kSettled);
  return head + "\n" + manifest_to_text(manifest);
}

std::optional<ApplyRecord> apply_record_from_text(std::string_view text) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, end);
  ApplyRecord record;
  if (head.starts_with(kWriting)) {
    head.remove_prefix(kWriting.size());
    std::uint64_t gen = 0;
    auto [rest, error] = std::from_chars(head.data(), head.data() + head.size(), gen);
    if (error != std::errc{} || rest != head.data() + head.size()) return std::nullopt;
    record.writing = gen;
  } else if (head != kSettled) {
    return std::nullopt;
  }
  auto manifest = manifest_from_text(text.substr(end + 1));
  if (!manifest) return std::nullopt;
  record.device = std::move(manifest->device);
  record.gen = manifest->gen;
  record.nonce = std::move(manifest->nonce);
  record.lamport = manifest->lamport;
  record.files = std::move(manifest->files);
  return record;
}

std::expected<std::optional<ApplyRecord>, std::string> FileApplyJournal::read() {
  auto bytes = platform::read_whole_file(path_, O_NOFOLLOW, fs_);
  if (!bytes) return std::unexpected(bytes.error().text());
  if (!*bytes) return std::optional<ApplyRecord>{};
  auto record = apply_record_from_text(utils::as_text(**bytes));
  if (!record) return std::unexpected(std::string(kUnreadable));
  return record;
}

std::expected<void, std::string> FileApplyJournal::write(const ApplyRecord& record) {
  return platform::write_file_atomic(path_, utils::as_bytes(apply_record_to_text(record)), fs_);
}

}  // namespace drel::sync
