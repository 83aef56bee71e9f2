#pragma once
// The contents whose blobs a round set out to put and has not yet seen stored whole, kept
// beside the sync state. Some stores leave the cut body of a failed put under the blob's name,
// and a restarted one may even give it the full length: a round that failed or was killed
// while putting leaves its contents noted, and later rounds put them again rather than trust
// what the store holds under their names.
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "drel-platform/file_system.h"
#include "drel-sync/content_hash.h"

namespace drel::sync {

using NotedPuts = std::set<ContentHash>;

class UnfinishedPuts {
 public:
  virtual ~UnfinishedPuts() = default;
  // Empty when nothing is noted; an error text when the note cannot be read (then nothing the
  // store holds is known to be whole).
  virtual std::expected<NotedPuts, std::string> read() = 0;
  // Replaces the note whole and durably before it returns. Errors are user texts.
  virtual std::expected<void, std::string> write(const NotedPuts& hashes) = 0;
};

// One hash a line, each line ended by "\n".
std::string noted_puts_to_text(const NotedPuts& hashes);
// None when the text is not laid out that way.
std::optional<NotedPuts> noted_puts_from_text(std::string_view text);

// The note in one file, replaced atomically; no file is an empty note.
class FileUnfinishedPuts final : public UnfinishedPuts {
 public:
  explicit FileUnfinishedPuts(std::filesystem::path path, platform::FileSystem& fs = platform::system_file_system())
      : path_(std::move(path)), fs_(fs) {}
  std::expected<NotedPuts, std::string> read() override;
  std::expected<void, std::string> write(const NotedPuts& hashes) override;

 private:
  std::filesystem::path path_;
  platform::FileSystem& fs_;
};

}  // namespace drel::sync
