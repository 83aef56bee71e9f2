/*
 * Turns parse events into file maps and manifests one member at a time: the start of a member sets
 * up a fresh reader, and its end takes what was read and puts the result under its key. Entry
 * devices wait in the caller's pending texts, or in the reader's own, until finish(), which comes
 * last because it gives the collected results away.
 */
#include "drel-sync/manifest_events.h"

namespace drel::sync {

namespace json = utils::json;

json::ValueEvents& FileMapEvents::member(const std::string&) {
  repeated_.clear();
  entry_.emplace(true, &repeated_);
  return *entry_;
}

void FileMapEvents::member_end(const std::string& key) {
  // Most entries repeat nothing and need no document to say so.
  if (repeated_.empty()) {
    results_.put(key, entry_from_json(entry_->take(), nullptr, devices_, &pending()));
    return;
  }
  const json::Document document = json::Document::assembled(entry_->take(), std::move(repeated_));
  results_.put(key, entry_from_json(document.root(), &document, devices_, &pending()));
}

std::expected<FileMap, std::string> FileMapEvents::finish() && {
  auto files = std::move(results_).finish();
  // With a caller's `pending` the interning is left to that caller, who may still refuse the whole
  // input.
  if (files && pending_ == nullptr) intern_entry_devices(*files);
  return files;
}

json::ValueEvents* ManifestEvents::divert(const std::string& key) {
  if (key != "files") return nullptr;
  files_.emplace(devices_, &pending());
  return &*files_;
}

std::expected<Manifest, std::string> ManifestEvents::finish() && {
  const json::Document document = take_document();
  auto manifest = manifest_from_json(document.root(), &document, [&](const json::Value& files) {
    // A diverted map was read entry by entry during the parse, so the value passed in is ignored.
    if (diverted("files")) return std::move(*files_).finish();
    return files_from_json(files, &document, devices_, &pending());
  });
  if (manifest && pending_ == nullptr) intern_entry_devices(manifest->files);
  return manifest;
}

json::ValueEvents& ManifestMapEvents::member(const std::string&) {
  manifest_.emplace();
  return *manifest_;
}

void ManifestMapEvents::member_end(const std::string& key) { results_.put(key, std::move(*manifest_).finish()); }

}  // namespace drel::sync
