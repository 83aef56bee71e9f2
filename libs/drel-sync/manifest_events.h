#pragma once
// Readers of file maps and manifests inside a large JSON text read in pieces
// (utils/json_stream.h): each entry is built and read by itself, so the text never becomes
// one tree. Their results and errors are those of files_from_json and manifest_from_json over
// the whole parsed text.
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "drel-sync/manifest.h"
#include "drel-utils/json_record_events.h"
#include "drel-utils/json_tree_builder.h"

namespace drel::sync {

// Values read one per key of a map where a repeated key is no error: the later value counts,
// and the map's error is that of the first key (in byte order) whose value failed.
template <class T>
class KeyedResults {
 public:
  void put(const std::string& key, std::expected<T, std::string> result) {
    if (!result) {
      items_.erase(key);
      errors_.insert_or_assign(key, std::move(result.error()));
      return;
    }
    errors_.erase(key);
    // The texts this reads were written in key order: each entry goes at the end.
    if (items_.empty() || items_.rbegin()->first < key)
      items_.emplace_hint(items_.end(), key, std::move(*result));
    else
      items_.insert_or_assign(key, std::move(*result));
  }
  std::expected<std::map<std::string, T>, std::string> finish() && {
    if (!errors_.empty()) return std::unexpected(std::move(errors_.begin()->second));
    return std::move(items_);
  }

 private:
  std::map<std::string, T> items_;
  std::map<std::string, std::string> errors_;
};

// A file map (an object of entries), as files_from_json reads it.
class FileMapEvents final : public utils::json::MemberEvents {
 public:
  std::expected<FileMap, std::string> finish() && { return std::move(results_).finish(); }

 private:
  utils::json::ValueEvents& member(const std::string& key) override;
  void member_end(const std::string& key) override;

  utils::json::RepeatedKeys repeated_;
  std::optional<utils::json::TreeBuilder> entry_;
  KeyedResults<Entry> results_;
};

// A manifest whose file map is read entry by entry, as manifest_from_json reads it.
class ManifestEvents final : public utils::json::RecordEvents {
 public:
  std::expected<Manifest, std::string> finish() &&;

 private:
  utils::json::ValueEvents* divert(const std::string& key) override;

  std::optional<FileMapEvents> files_;
};

// A map from device id to manifest where a repeated id is no error, the later one counts.
class ManifestMapEvents final : public utils::json::MemberEvents {
 public:
  std::expected<std::map<std::string, Manifest>, std::string> finish() && { return std::move(results_).finish(); }

 private:
  utils::json::ValueEvents& member(const std::string& key) override;
  void member_end(const std::string& key) override;

  std::optional<ManifestEvents> manifest_;
  KeyedResults<Manifest> results_;
};

}  // namespace drel::sync
