#pragma once
// Contents of this device's dictionaries and settings files (the files merged three-way)
// that its rounds synced, downloaded, read or merged, kept by content hash in the device's
// own state folder. A merge needs the version both sides come from, and the store may no
// longer have it: collected while this device was offline, or never stored when a round
// that read or merged it died. This device held it, so it looks here before merging
// without a base. The contents are the user's own files, kept as the user folder keeps them.
//
// Every content is checked against its hash when read: a damaged or missing file is no
// base, never an error. Failures to write are not errors either: they only leave a later
// merge without the base, as before.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-platform/file_system.h"
#include "drel-sync/content_hash.h"
#include "drel-sync/manifest.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

// The folder the contents are kept in, as named files each replaced whole. Tests keep it in
// memory, where it outlives a service they stop as the real folder does.
class BaseCacheFolder {
 public:
  virtual ~BaseCacheFolder() = default;
  // None when there is no such file. Errors are user texts.
  virtual std::expected<std::optional<utils::Bytes>, std::string> read(const std::string& name) = 0;
  virtual std::expected<void, std::string> write(const std::string& name, utils::ByteView bytes) = 0;
  // Removing a file that is not there succeeds.
  virtual std::expected<void, std::string> remove(const std::string& name) = 0;
};

// The files of one folder on disk (created on the first write).
class FileBaseCacheFolder final : public BaseCacheFolder {
 public:
  explicit FileBaseCacheFolder(std::filesystem::path folder, platform::FileSystem& fs = platform::system_file_system())
      : folder_(std::move(folder)), fs_(fs) {}
  std::expected<std::optional<utils::Bytes>, std::string> read(const std::string& name) override;
  std::expected<void, std::string> write(const std::string& name, utils::ByteView bytes) override;
  std::expected<void, std::string> remove(const std::string& name) override;

 private:
  std::filesystem::path folder_;
  platform::FileSystem& fs_;
};

// Besides the contents the saved state names, the newest ones seen of each key. A round meets
// at most a few contents of a key (the local file, the remote versions, the merge result), so
// this covers the last round or two, which is what a round that died before saving its state
// can have left a later merge to need.
inline constexpr std::size_t kBasesKeptPerKey = 6;
// Settings files are small: twice as many of theirs are kept, for the older versions that show
// which of two values of a key is the newer when they are merged without a base.
inline constexpr std::size_t kSettingsBasesKeptPerKey = 12;

std::size_t bases_kept_of(std::string_view key);

// The list of what is kept, oldest first: one line per content and key, "<hash> <key>".
inline constexpr std::string_view kBaseCacheIndexName = "index";

class BaseCache {
 public:
  explicit BaseCache(BaseCacheFolder& folder) : folder_(folder) {}

  // Keeps `bytes` as the newest content seen of `key` (a key of a file merged three-way).
  // The list names a content before its file is written: a stop in between leaves a name
  // without its file (no base), never a file that nothing would ever remove.
  void keep(const std::string& key, utils::ByteView bytes);

  // The content of `hash`, when kept whole.
  std::optional<utils::Bytes> find(const ContentHash& hash);

  // Drops every content neither named by a live entry of `saved` nor among the newest
  // `bases_kept_of(key)` seen of its key.
  void prune(const FileMap& saved);

 private:
  struct Kept {
    ContentHash hash;
    std::string key;
  };
  std::vector<Kept>& list();
  bool write_list();

  BaseCacheFolder& folder_;
  std::optional<std::vector<Kept>> list_;  // read once
};

}  // namespace drel::sync
