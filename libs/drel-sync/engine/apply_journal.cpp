#include "drel-sync/engine/apply_journal.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>

#include "drel-platform/atomic_file.h"
#include "drel-platform/whole_file.h"
#include "drel-utils/json.h"

namespace drel::sync {
namespace {

// The first line says whether a batch was under way; the rest is the state as a manifest.
constexpr std::string_view kSettled = "settled";
constexpr std::string_view kWriting = "writing ";
constexpr std::string_view kFromKnown = " known";
constexpr std::string_view kBeginNoted = " noted";
constexpr std::string_view kUnreadable = "写入进度记录已损坏";
// The members around the map, as the manifest writer puts them. A JSON string holds no bare
// quote, so the first of the one and the last of the other are the record's own members.
constexpr std::string_view kFilesMember = ",\"files\":{";
constexpr std::string_view kNonceMember = ",\"nonce\":\"";

// What the first line tells: the generation of a batch under way (none when settled), whether
// it began from a folder known to hold the record's state, and whether its beginning is noted.
struct FirstLine {
  std::optional<std::uint64_t> writing;
  bool from_known = false;
  bool begin_noted = false;
};

std::string stage_line(const ApplyRecord& record) {
  if (!record.writing) return std::string(kSettled);
  std::string line = std::string(kWriting) + std::to_string(*record.writing);
  if (record.from_known) line += kFromKnown;
  if (record.begin_noted) line += kBeginNoted;
  return line;
}

// A generation written as decimal digits and nothing else; none otherwise.
std::optional<std::uint64_t> generation_from_text(std::string_view text) {
  std::uint64_t gen = 0;
  auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), gen);
  if (error != std::errc{} || rest != text.data() + text.size()) return std::nullopt;
  return gen;
}

// None when the line is neither settled nor a batch under way.
std::optional<FirstLine> stage_from_line(std::string_view line) {
  if (line == kSettled) return FirstLine{};
  if (!line.starts_with(kWriting)) return std::nullopt;
  line.remove_prefix(kWriting.size());
  FirstLine stage;
  if (line.ends_with(kBeginNoted)) {
    line.remove_suffix(kBeginNoted.size());
    stage.begin_noted = true;
  }
  if (line.ends_with(kFromKnown)) {
    line.remove_suffix(kFromKnown.size());
    stage.from_known = true;
  }
  stage.writing = generation_from_text(line);
  if (!stage.writing) return std::nullopt;
  return stage;
}

constexpr std::string_view kStepWrite = "w";
constexpr std::string_view kStepDelete = "d";
constexpr std::string_view kStepKept = "k";

std::string_view kind_text(BatchStep::Kind kind) {
  switch (kind) {
    case BatchStep::Kind::Write: return kStepWrite;
    case BatchStep::Kind::Delete: return kStepDelete;
    case BatchStep::Kind::Kept: break;
  }
  return kStepKept;
}

std::optional<BatchStep::Kind> kind_from_text(std::string_view text) {
  if (text == kStepWrite) return BatchStep::Kind::Write;
  if (text == kStepDelete) return BatchStep::Kind::Delete;
  if (text == kStepKept) return BatchStep::Kind::Kept;
  return std::nullopt;
}

std::string hash_text(const std::optional<ContentHash>& hash) { return hash ? hash->text() : std::string(); }

std::optional<ContentHash> hash_from_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return ContentHash::from_text(text);
}

// The batch as one line: [[kind, key, before, after], ...], "" for no file.
std::string batch_to_text(const std::vector<BatchStep>& batch) {
  utils::json::Value steps = utils::json::Value::array();
  for (const BatchStep& step : batch) {
    steps.push_back({std::string(kind_text(step.kind)), step.key, hash_text(step.before), hash_text(step.after)});
  }
  return utils::json::dump_compact(steps);
}

std::optional<std::vector<BatchStep>> batch_from_text(std::string_view text) {
  auto value = utils::json::parse_strict(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<BatchStep> batch;
  for (const utils::json::Value& item : *value) {
    if (!item.is_array() || item.size() != 4) return std::nullopt;
    if (!std::ranges::all_of(item, [](const utils::json::Value& part) { return part.is_string(); }))
      return std::nullopt;
    auto kind = kind_from_text(item[0].get_ref<const std::string&>());
    if (!kind) return std::nullopt;
    batch.push_back({*kind, item[1].get<std::string>(), hash_from_text(item[2].get_ref<const std::string&>()),
                     hash_from_text(item[3].get_ref<const std::string&>())});
  }
  return batch;
}

// The manifest line of a record's text and what follows it (empty when nothing does).
std::pair<std::string_view, std::string_view> split_body(std::string_view body) {
  std::size_t end = body.find('\n');
  if (end == std::string_view::npos) return {body, {}};
  return {body.substr(0, end), body.substr(end + 1)};
}

}  // namespace

ApplyRecordHead head_of(const ApplyRecord& record) {
  return {record.device, record.gen, record.nonce, record.writing, record.writing && record.from_known};
}

std::string apply_record_to_text(const ApplyRecord& record) {
  Manifest manifest{record.device, record.gen, record.lamport, record.files, record.nonce, {}};
  std::string text = stage_line(record) + "\n" + manifest_to_text(manifest);
  // A third line only when there is a batch to tell of: records without one read as before.
  if (!record.batch.empty()) text += "\n" + batch_to_text(record.batch);
  return text;
}

std::optional<ApplyRecord> apply_record_from_text(std::string_view text) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  auto stage = stage_from_line(text.substr(0, end));
  if (!stage) return std::nullopt;
  ApplyRecord record;
  record.writing = stage->writing;
  record.from_known = stage->from_known;
  record.begin_noted = stage->begin_noted;
  auto [manifest_text, rest] = split_body(text.substr(end + 1));
  auto manifest = manifest_from_text(manifest_text);
  if (!manifest) return std::nullopt;
  if (!rest.empty()) {
    auto batch = batch_from_text(rest);
    if (!batch) return std::nullopt;
    record.batch = std::move(*batch);
  }
  record.device = std::move(manifest->device);
  record.gen = manifest->gen;
  record.nonce = std::move(manifest->nonce);
  record.lamport = manifest->lamport;
  record.files = std::move(manifest->files);
  return record;
}

std::optional<ApplyRecordHead> apply_record_head_from_text(std::string_view text) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  auto stage = stage_from_line(text.substr(0, end));
  if (!stage) return std::nullopt;
  std::string_view body = split_body(text.substr(end + 1)).first;
  std::size_t files = body.find(kFilesMember);
  std::size_t nonce = body.rfind(kNonceMember);
  if (files == std::string_view::npos || nonce == std::string_view::npos || nonce < files) return std::nullopt;
  // The record with an empty map in place of its own, read by the one manifest reader.
  std::string without_map(body.substr(0, files));
  without_map += ",\"files\":{}";
  without_map += body.substr(nonce);
  auto manifest = manifest_from_text(without_map);
  if (!manifest) return std::nullopt;
  return ApplyRecordHead{std::move(manifest->device), manifest->gen, std::move(manifest->nonce), stage->writing,
                         stage->from_known};
}

bool ApplyRecordHeadReader::add(std::string_view piece) {
  while (!piece.empty() && (stage_ == Stage::Line || stage_ == Stage::BeforeMap || stage_ == Stage::Map)) {
    const std::size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    piece = end == std::string_view::npos ? std::string_view() : piece.substr(end + 1);
    if (stage_ == Stage::Line) {
      line_ += part;
      if (line_.size() > longest_kept_) stage_ = Stage::GaveUp;
      if (end != std::string_view::npos && stage_ == Stage::Line) stage_ = Stage::BeforeMap;
      continue;
    }
    if (stage_ == Stage::BeforeMap) {
      // The member may begin in an earlier piece.
      const std::size_t from = before_map_.size() - std::min(before_map_.size(), kFilesMember.size() - 1);
      before_map_ += part;
      const std::size_t files = before_map_.find(kFilesMember, from);
      if (files != std::string::npos) {
        const std::string map_text = before_map_.substr(files);
        before_map_.resize(files);
        stage_ = Stage::Map;
        add_to_map(map_text);
      } else if (before_map_.size() > longest_kept_) {
        stage_ = Stage::GaveUp;
      }
    } else {
      add_to_map(part);
    }
    // The manifest's line ends here; what follows tells of the batch, not the head.
    if (end != std::string_view::npos && stage_ != Stage::GaveUp) stage_ = Stage::Done;
  }
  return stage_ == Stage::Line || stage_ == Stage::BeforeMap || stage_ == Stage::Map;
}

void ApplyRecordHeadReader::add_to_map(std::string_view part) {
  if (stage_ != Stage::Map) return;
  // Before a member is seen, the bytes kept are too few to hold one: any one found is new,
  // and the last one found is the last one so far.
  after_map_ += part;
  const std::size_t nonce = after_map_.rfind(kNonceMember);
  if (nonce != std::string::npos) {
    after_map_.erase(0, nonce);
    nonce_seen_ = true;
  } else {
    after_map_.erase(0, after_map_.size() - std::min(after_map_.size(), kNonceMember.size() - 1));
  }
  if (after_map_.size() > longest_kept_) stage_ = Stage::GaveUp;
}

std::optional<ApplyRecordHead> ApplyRecordHeadReader::finish() const {
  if ((stage_ != Stage::Map && stage_ != Stage::Done) || !nonce_seen_) return std::nullopt;
  auto stage = stage_from_line(line_);
  if (!stage) return std::nullopt;
  // The record with an empty map in place of its own, as apply_record_head_from_text reads it.
  std::string without_map = before_map_;
  without_map += ",\"files\":{}";
  without_map += after_map_;
  auto manifest = manifest_from_text(without_map);
  if (!manifest) return std::nullopt;
  return ApplyRecordHead{std::move(manifest->device), manifest->gen, std::move(manifest->nonce), stage->writing,
                         stage->from_known};
}

std::expected<std::optional<ApplyRecordHead>, std::string> ApplyJournal::read_head() {
  auto record = read();
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<ApplyRecordHead>{};
  return head_of(**record);
}

std::expected<std::optional<ApplyRecordHead>, std::string> FileApplyJournal::read_head() {
  // Most records are read in pieces: their map, as large as the folder, is never held.
  ApplyRecordHeadReader reader;
  auto read = platform::read_file_pieces(path_, O_NOFOLLOW, fs_,
                                         [&](utils::ByteView piece) { return reader.add(utils::as_text(piece)); });
  if (!read) return std::unexpected(read.error().text());
  if (!*read) return std::optional<ApplyRecordHead>{};
  if (auto head = reader.finish()) return head;
  auto bytes = platform::read_whole_file(path_, O_NOFOLLOW, fs_);
  if (!bytes) return std::unexpected(bytes.error().text());
  if (!*bytes) return std::optional<ApplyRecordHead>{};
  const std::string_view text = utils::as_text(**bytes);
  if (auto head = apply_record_head_from_text(text)) return head;
  // Laid out otherwise: read whole.
  auto record = apply_record_from_text(text);
  if (!record) return std::unexpected(std::string(kUnreadable));
  return head_of(*record);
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

std::filesystem::path FileApplyJournal::began_path() const {
  std::filesystem::path path = path_;
  path += kBeganSuffix;
  return path;
}

std::expected<void, std::string> FileApplyJournal::note_began(std::uint64_t gen) {
  return platform::write_file_atomic(began_path(), utils::as_bytes(std::to_string(gen)), fs_);
}

std::optional<std::uint64_t> FileApplyJournal::began() {
  auto bytes = platform::read_whole_file(began_path(), O_NOFOLLOW, fs_);
  if (!bytes || !*bytes) return std::nullopt;
  return generation_from_text(utils::as_text(**bytes));
}

}  // namespace drel::sync
