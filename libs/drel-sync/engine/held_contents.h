#pragma once
// Contents a round holds between fetching or merging them and writing them to the user
// folder in its one batch apply. They stay in memory up to a limit in total; beyond it each
// further content goes to a temporary file of the spill folder, so a round that downloads a
// large folder does not hold it all in memory. The temporary files go when the holder does.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-platform/file_system.h"
#include "drel-platform/random.h"
#include "drel-sync/engine/local_store.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

inline constexpr std::uint64_t kHeldInMemoryLimit = 64ull * 1024 * 1024;
// Names of the temporary files: this prefix, 24 lower-case hex digits, ".tmp". Leftovers of a
// round that died are removed by the next.
inline constexpr std::string_view kSpillPrefix = ".drel-round-";

// Whether `name` has the exact form of a temporary file's name. The spill folder may be the
// user folder too, where a user's file that only begins like one is the user's.
bool is_spill_file_name(std::string_view name);

class HeldContents {
 public:
  using Id = std::size_t;

  HeldContents(std::filesystem::path folder, std::uint64_t memory_limit, platform::Random& random,
               platform::FileSystem& files = platform::system_file_system());
  ~HeldContents();
  HeldContents(const HeldContents&) = delete;
  HeldContents& operator=(const HeldContents&) = delete;

  // Keeps `bytes`; a failure to write a temporary file is the system's text.
  std::expected<Id, std::string> hold(utils::Bytes bytes);
  // The content as a write of `path` for the batch apply (spilled ones by their file); an
  // in-memory content moves into the write.
  FileWrite take_write(Id id, std::string path);
  // The content itself, read back when it was spilled.
  std::expected<utils::Bytes, std::string> bytes(Id id) const;

  std::uint64_t in_memory() const { return in_memory_; }
  std::size_t spilled() const { return spilled_count_; }

 private:
  struct Item {
    utils::Bytes bytes;          // when kept in memory
    std::filesystem::path file;  // when spilled
  };
  std::expected<std::filesystem::path, std::string> spill(const utils::Bytes& bytes);
  void remove_leftovers();

  std::filesystem::path folder_;
  std::uint64_t limit_;
  platform::Random& random_;
  platform::FileSystem& files_;
  std::vector<Item> items_;
  std::uint64_t in_memory_ = 0;
  std::size_t spilled_count_ = 0;
  bool cleaned_ = false;
};

}  // namespace drel::sync
