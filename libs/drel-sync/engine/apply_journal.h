#pragma once
// A record, kept beside the sync state, of how far the user folder got with this device's
// newest publication. The manifest goes out before the folder is written and the state is
// saved only after the round, so a service that dies in between leaves a publication the
// saved state does not know. Without this record the next round cannot tell whether the
// folder took that publication's batch; with it, it knows whenever the death came before
// the batch began or after it ended. Of a death during the batch, the record's steps and the
// folder's bytes tell what they can.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-platform/file_system.h"
#include "drel-sync/manifest.h"

namespace drel::sync {

// One key of the batch a record's `writing` publication was to bring into the folder: what
// the folder held for it when the round read it and what the batch leaves there (none: no
// file). Written and deleted keys come in the batch's order (the folder takes its writes in
// order, then its deletes); a kept key's publication is the content the folder already held.
struct BatchStep {
  enum class Kind : std::uint8_t { Write, Delete, Kept };
  Kind kind = Kind::Kept;
  std::string key;
  std::optional<ContentHash> before;
  std::optional<ContentHash> after;

  bool operator==(const BatchStep&) const = default;
};

struct ApplyRecord {
  // The state that describes the folder: the one a batch began from, or the one the round
  // came to once the folder took its whole batch.
  std::string device;
  std::uint64_t gen = 0;
  std::string nonce;
  std::uint64_t lamport = 0;
  FileMap files;
  // A newer publication whose batch was about to be written: the folder may hold part of it.
  std::optional<std::uint64_t> writing;
  // What that batch was to do, when known.
  std::vector<BatchStep> batch = {};
  // The folder held exactly this state when that batch began: none of this device's
  // publications between the two ever reached it.
  bool from_known = false;
  // The beginning of that batch is noted beside the record (ApplyJournal::note_began) before
  // the folder is touched: a note that names no other publication than it then shows the batch
  // began. Records without it tell nothing of that.
  bool begin_noted = false;

  bool operator==(const ApplyRecord&) const = default;
};

// What a record says about the folder, without its map: most rounds need no more.
struct ApplyRecordHead {
  std::string device;
  std::uint64_t gen = 0;
  std::string nonce;
  std::optional<std::uint64_t> writing;
  bool from_known = false;

  bool operator==(const ApplyRecordHead&) const = default;
};

ApplyRecordHead head_of(const ApplyRecord& record);

std::string apply_record_to_text(const ApplyRecord& record);
// None when the text is not a whole record.
std::optional<ApplyRecord> apply_record_from_text(std::string_view text);
// The head of a record as apply_record_to_text lays it out, read without parsing its map;
// none when the text does not begin and end that way.
std::optional<ApplyRecordHead> apply_record_head_from_text(std::string_view text);

// apply_record_head_from_text of a text given piece by piece, in order. Only the first line and
// the members around the map are kept, so a large record is never held whole. add() returns
// false once the rest of the text can tell no more. finish() is none wherever the whole text
// might read otherwise (a kept part longer than `longest_kept` included): the caller then reads
// it whole.
class ApplyRecordHeadReader {
 public:
  explicit ApplyRecordHeadReader(std::size_t longest_kept = std::size_t{64} * 1024) : longest_kept_(longest_kept) {}
  bool add(std::string_view piece);
  std::optional<ApplyRecordHead> finish() const;

 private:
  enum class Stage : std::uint8_t { Line, BeforeMap, Map, Done, GaveUp };
  void add_to_map(std::string_view part);

  std::size_t longest_kept_;
  Stage stage_ = Stage::Line;
  std::string line_;        // the first line
  std::string before_map_;  // the manifest's text before its "files" member
  std::string after_map_;   // from its last "nonce" member on; or, before one is seen, the last bytes read
  bool nonce_seen_ = false;
};

class ApplyJournal {
 public:
  virtual ~ApplyJournal() = default;
  // The last record written, none when none ever was; an error text when it cannot be read
  // (then nothing is known).
  virtual std::expected<std::optional<ApplyRecord>, std::string> read() = 0;
  // The head of what read() gives; cheaper where the record is stored as text.
  virtual std::expected<std::optional<ApplyRecordHead>, std::string> read_head();
  // Replaces the record whole and durably before it returns. Errors are user texts.
  virtual std::expected<void, std::string> write(const ApplyRecord& record) = 0;
  // The batch of publication `gen` begins now: noted durably before the folder is touched, so
  // that a batch which never began is known for one, however the folder looks later. Errors
  // are user texts.
  virtual std::expected<void, std::string> note_began(std::uint64_t gen) = 0;
  // The publication whose batch was last noted as begun; none when none ever was or the note
  // cannot be read.
  virtual std::optional<std::uint64_t> began() = 0;
};

// The record in one file, replaced atomically; the note of a batch begun in a small file
// beside it (the path with kBeganSuffix), so that noting it never rewrites the map.
class FileApplyJournal final : public ApplyJournal {
 public:
  static constexpr std::string_view kBeganSuffix = "-began";

  explicit FileApplyJournal(std::filesystem::path path, platform::FileSystem& fs = platform::system_file_system())
      : path_(std::move(path)), fs_(fs) {}
  std::expected<std::optional<ApplyRecord>, std::string> read() override;
  std::expected<std::optional<ApplyRecordHead>, std::string> read_head() override;
  std::expected<void, std::string> write(const ApplyRecord& record) override;
  std::expected<void, std::string> note_began(std::uint64_t gen) override;
  std::optional<std::uint64_t> began() override;

 private:
  std::filesystem::path began_path() const;

  std::filesystem::path path_;
  platform::FileSystem& fs_;
};

}  // namespace drel::sync
