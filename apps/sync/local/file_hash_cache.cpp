#include "sync/local/file_hash_cache.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "drel-platform/atomic_file.h"
#include "drel-platform/durable_file.h"
#include "drel-platform/whole_file.h"
#include "drel-utils/release.h"
#include "drel-utils/sha256.h"

namespace drel::sync_service {
namespace {

// A new layout gets a new first line; an older program then throws the file away.
constexpr std::string_view kMagic = "drel-hashes 1\n";
constexpr std::size_t kDigestSize = 32;
// Five 64-bit numbers, the digest and the path's length: an entry is never shorter.
constexpr std::size_t kSmallestEntry = 5 * 8 + kDigestSize + 4;

class Writer {
 public:
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  void u32(std::uint32_t v) { little(v, 4); }
  void u64(std::uint64_t v) { little(v, 8); }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes(s.data(), s.size());
  }
  utils::Bytes take() { return std::move(out_); }

 private:
  void little(std::uint64_t v, int count) {
    for (int i = 0; i < count; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  utils::Bytes out_;
};

// Every read checks the bounds; the first failure sticks.
class Reader {
 public:
  explicit Reader(utils::ByteView in) : in_(in) {}
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ == in_.size(); }
  const std::uint8_t* take(std::size_t size) {
    if (!ok_ || in_.size() - pos_ < size) {
      ok_ = false;
      return nullptr;
    }
    const std::uint8_t* p = in_.data() + pos_;
    pos_ += size;
    return p;
  }
  std::uint64_t u64() { return little(8); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
  std::string_view text() {
    const std::uint32_t size = u32();
    const std::uint8_t* p = take(size);
    return p ? std::string_view(reinterpret_cast<const char*>(p), size) : std::string_view();
  }

 private:
  std::uint64_t little(int count) {
    const std::uint8_t* p = take(static_cast<std::size_t>(count));
    std::uint64_t v = 0;
    for (int i = 0; p && i < count; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  }
  utils::ByteView in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Hands each entry of the file to `add`, without a map of its own beside the cache's; false
// when anything is wrong with the file (some entries may have been handed over by then).
template <class Add>
bool parse(utils::ByteView bytes, std::string_view root, Add add) {
  if (bytes.size() < kMagic.size() + kDigestSize) return false;
  const utils::ByteView body = bytes.first(bytes.size() - kDigestSize);
  const auto check = utils::sha256(body);
  if (std::memcmp(check.data(), bytes.data() + body.size(), kDigestSize) != 0) return false;
  Reader in(body);
  const std::uint8_t* magic = in.take(kMagic.size());
  if (!magic || std::memcmp(magic, kMagic.data(), kMagic.size()) != 0 || in.text() != root) return false;
  const std::uint64_t count = in.u64();
  for (std::uint64_t i = 0; in.ok() && i < count; ++i) {
    CachedHash entry{};
    entry.stamp.size = in.u64();
    entry.stamp.mtime_ns = static_cast<std::int64_t>(in.u64());
    entry.stamp.inode = in.u64();
    entry.stamp.ctime_ns = static_cast<std::int64_t>(in.u64());
    entry.hashed_at_ns = static_cast<std::int64_t>(in.u64());
    if (const std::uint8_t* digest = in.take(kDigestSize)) std::memcpy(entry.digest.data(), digest, kDigestSize);
    const std::string_view path = in.text();
    if (in.ok()) add(path, entry, count);
  }
  return in.ok() && in.at_end();
}

}  // namespace

bool cached_hash_usable(const CachedHash& entry, const FileStamp& now) {
  return entry.stamp == now && platform::stamp_settled(now, entry.hashed_at_ns);
}

FileHashCache::FileHashCache(std::filesystem::path file, const std::filesystem::path& root)
    : file_(std::move(file)), root_(root.string()) {}

std::string_view FileHashCache::path_at(std::size_t at, std::size_t size) const {
  return std::string_view(paths_).substr(at, size);
}

const FileHashCache::Slot* FileHashCache::find(const std::string& path) const {
  auto it = std::ranges::lower_bound(loaded_, std::string_view(path), {},
                                     [this](const LoadedSlot& s) { return path_at(s.path_at, s.path_size); });
  if (it != loaded_.end() && path_at(it->path_at, it->path_size) == path) return &it->slot;
  auto added = added_.find(path);
  return added == added_.end() ? nullptr : &added->second;
}

FileHashCache::Slot* FileHashCache::find(const std::string& path) {
  return const_cast<Slot*>(std::as_const(*this).find(path));
}

template <class Visit>
void FileHashCache::for_each(Visit visit) const {
  for (const LoadedSlot& s : loaded_) visit(path_at(s.path_at, s.path_size), s.slot);
  for (const auto& [path, slot] : added_) visit(std::string_view(path), slot);
}

void FileHashCache::load(platform::FileSystem& fs) {
  auto bytes = platform::read_whole_file(file_, O_NOFOLLOW, fs);
  std::lock_guard lock(mutex_);
  utils::release(loaded_);
  utils::release(added_);
  utils::release(kept_);
  utils::release(paths_);
  changed_ = false;
  if (!bytes || !*bytes) return;
  const utils::ByteView file = **bytes;
  const bool read = parse(file, root_, [&](std::string_view path, const CachedHash& entry, std::uint64_t count) {
    if (loaded_.empty()) {
      // The count is only believed as far as the file could hold that many entries, whose
      // paths then fill the rest of it.
      const std::size_t believed =
          static_cast<std::size_t>(std::min<std::uint64_t>(count, file.size() / kSmallestEntry));
      loaded_.reserve(believed);
      paths_.reserve(file.size() - believed * kSmallestEntry);
    }
    loaded_.push_back({paths_.size(), path.size(), Slot{entry}});
    paths_ += path;
  });
  if (!read) {
    utils::release(loaded_);
    utils::release(paths_);
    return;
  }
  // By path; of a path the file holds twice, the later entry counts.
  std::ranges::sort(loaded_, [this](const LoadedSlot& a, const LoadedSlot& b) {
    const auto pa = path_at(a.path_at, a.path_size);
    const auto pb = path_at(b.path_at, b.path_size);
    return pa < pb || (pa == pb && a.path_at > b.path_at);
  });
  auto repeated =
      std::ranges::unique(loaded_, {}, [this](const LoadedSlot& s) { return path_at(s.path_at, s.path_size); });
  loaded_.erase(repeated.begin(), repeated.end());
}

std::optional<ContentDigest> FileHashCache::lookup(const std::string& path, const FileStamp& now) {
  std::lock_guard lock(mutex_);
  Slot* slot = find(path);
  if (!slot) return std::nullopt;
  slot->seen = true;
  slot->usable = cached_hash_usable(slot->entry, now);
  if (!slot->usable) return std::nullopt;
  return slot->entry.digest;
}

void FileHashCache::remember(const std::string& path, const CachedHash& entry) {
  std::lock_guard lock(mutex_);
  Slot* slot = find(path);
  if (!slot) slot = &added_[path];
  changed_ = changed_ || !slot->seen || slot->entry != entry;
  *slot = Slot{entry, true, true};
}

std::optional<CachedHash> FileHashCache::current(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const Slot* slot = find(path);
  if (!slot || !slot->usable) return std::nullopt;
  return slot->entry;
}

void FileHashCache::keep_only_usable_digests() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for_each([&](std::string_view, const Slot& slot) { count += slot.usable ? 1 : 0; });
  std::size_t added_bytes = 0;
  for (const auto& [path, slot] : added_) added_bytes += slot.usable ? path.size() : 0;
  // The loaded paths stay where they are; only the usable added ones join them.
  std::vector<KeptDigest> kept;
  kept.reserve(count);
  for (const LoadedSlot& s : loaded_) {
    if (s.slot.usable) kept.push_back({s.path_at, s.path_size, s.slot.entry.digest});
  }
  utils::release(loaded_);
  paths_.reserve(paths_.size() + added_bytes);
  for (const auto& [path, slot] : added_) {
    if (!slot.usable) continue;
    kept.push_back({paths_.size(), path.size(), slot.entry.digest});
    paths_ += path;
  }
  utils::release(added_);
  std::ranges::sort(kept, {}, [this](const KeptDigest& k) { return path_at(k.path_at, k.path_size); });
  kept_ = std::move(kept);
  changed_ = false;
}

std::optional<ContentDigest> FileHashCache::usable_digest(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (const Slot* slot = find(path); slot && slot->usable) return slot->entry.digest;
  auto it = std::ranges::lower_bound(kept_, std::string_view(path), {},
                                     [this](const KeptDigest& k) { return path_at(k.path_at, k.path_size); });
  if (it == kept_.end() || path_at(it->path_at, it->path_size) != path) return std::nullopt;
  return it->digest;
}

void FileHashCache::save(platform::FileSystem& fs) {
  Writer out;
  {
    std::lock_guard lock(mutex_);
    std::size_t kept = 0;
    std::size_t all = 0;
    for_each([&](std::string_view, const Slot& slot) {
      kept += slot.seen ? 1 : 0;
      ++all;
    });
    if (!changed_ && kept == all) return;
    out.bytes(kMagic.data(), kMagic.size());
    out.text(root_);
    out.u64(kept);
    for_each([&](std::string_view path, const Slot& slot) {
      if (!slot.seen) return;
      const CachedHash& e = slot.entry;
      out.u64(e.stamp.size);
      out.u64(static_cast<std::uint64_t>(e.stamp.mtime_ns));
      out.u64(e.stamp.inode);
      out.u64(static_cast<std::uint64_t>(e.stamp.ctime_ns));
      out.u64(static_cast<std::uint64_t>(e.hashed_at_ns));
      out.bytes(e.digest.data(), e.digest.size());
      out.text(path);
    });
    changed_ = false;
  }
  utils::Bytes bytes = out.take();
  const auto check = utils::sha256(bytes);
  bytes.insert(bytes.end(), check.begin(), check.end());
  // A unique temporary: the round and the change scan may save at the same time.
  const auto temp = platform::temp_path_beside(file_, platform::kTempSuffix);
  auto written = platform::write_synced(fs, temp, bytes, platform::CreateMode::Exclusive);
  if (written) written = platform::rename_durably(fs, temp, file_);
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
}

}  // namespace drel::sync_service
