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
#include "drel-utils/keyed_results.h"

namespace drel::sync {

// A file map (an object of entries), as files_from_json reads it, `pending` included.
class FileMapEvents final : public utils::json::MemberEvents {
 public:
  explicit FileMapEvents(EntryDevice devices = EntryDevice::AnyText, PendingTexts* pending = nullptr)
      : devices_(devices), pending_(pending) {}
  std::expected<FileMap, std::string> finish() &&;

 private:
  utils::json::ValueEvents& member(const std::string& key) override;
  void member_end(const std::string& key) override;
  PendingTexts& pending() { return pending_ != nullptr ? *pending_ : own_; }

  EntryDevice devices_;
  PendingTexts* pending_;
  PendingTexts own_;
  utils::json::RepeatedKeys repeated_;
  std::optional<utils::json::TreeBuilder> entry_;
  utils::KeyedResults<Entry> results_;
};

// A manifest whose file map is read entry by entry, as manifest_from_json reads it, `pending`
// included.
class ManifestEvents final : public utils::json::RecordEvents {
 public:
  explicit ManifestEvents(EntryDevice devices = EntryDevice::AnyText, PendingTexts* pending = nullptr)
      : devices_(devices), pending_(pending) {}
  std::expected<Manifest, std::string> finish() &&;

 private:
  utils::json::ValueEvents* divert(const std::string& key) override;
  PendingTexts& pending() { return pending_ != nullptr ? *pending_ : own_; }

  EntryDevice devices_;
  PendingTexts* pending_;
  PendingTexts own_;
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
  utils::KeyedResults<Manifest> results_;
};

}  // namespace drel::sync
