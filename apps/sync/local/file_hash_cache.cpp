#include "sync/local/file_hash_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drel-platform/atomic_file.h"
#include "drel-platform/durable_file.h"
#include "drel-platform/whole_file.h"
#include "drel-utils/release.h"
#include "drel-utils/sha256.h"

namespace drel::sync_service {
namespace {

// Paths read from the cache after it changed would be those of other entries, or gone.
[[noreturn]] void kept_paths_gone() {
  std::fputs("[drel-sync] 哈希缓存已变, 扫描所得的路径不能再读\n", stderr);
  std::abort();
}

// A new layout gets a new first line; an older program then throws the file away.
constexpr std::string_view kMagic = "drel-hashes 1\n";
constexpr std::size_t kDigestSize = 32;
// Five 64-bit numbers, the digest and the path's length: an entry is never shorter.
constexpr std::size_t kSmallestEntry = 5 * 8 + kDigestSize + 4;

void put_little(utils::Bytes& out, std::uint64_t v, int count) {
  for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(utils::Bytes& out, std::string_view s) {
  put_little(out, s.size(), 4);
  out.insert(out.end(), s.begin(), s.end());
}

void put_entry(utils::Bytes& out, std::string_view path, const CachedHash& e) {
  put_little(out, e.stamp.size, 8);
  put_little(out, static_cast<std::uint64_t>(e.stamp.mtime_ns), 8);
  put_little(out, e.stamp.inode, 8);
  put_little(out, static_cast<std::uint64_t>(e.stamp.ctime_ns), 8);
  put_little(out, static_cast<std::uint64_t>(e.hashed_at_ns), 8);
  out.insert(out.end(), e.digest.begin(), e.digest.end());
  put_text(out, path);
}

// The first bytes of the file up to its entries; the count is filled in once it is known.
constexpr std::size_t kCountSize = 8;
void put_head(utils::Bytes& out, std::string_view root) {
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  put_text(out, root);
  put_little(out, 0, kCountSize);
}

void set_count(utils::Bytes& out, std::string_view root, std::uint64_t count) {
  const std::size_t at = kMagic.size() + 4 + root.size();
  for (std::size_t i = 0; i < kCountSize; ++i) out[at + i] = static_cast<std::uint8_t>(count >> (8 * i));
}

// Every read checks the bounds; the first failure sticks.
class Reader {
 public:
  explicit Reader(utils::ByteView in) : in_(in) {}
  bool ok() const { return ok_; }
  std::size_t used() const { return pos_; }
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

// The entries of a file read a piece at a time: each whole record of the body is handed on
// as soon as it has come, so the file is never held whole beside what is made of it.
template <class Add>
class HashFileParser {
 public:
  HashFileParser(std::string_view root, Add& add) : root_(root), add_(add) {}

  // Takes the next bytes of the body; false once they cannot be a cache file.
  bool take(utils::ByteView body) {
    pending_.insert(pending_.end(), body.begin(), body.end());
    std::size_t used = 0;
    while (ok_) {
      Reader in(utils::ByteView(pending_).subspan(used));
      if (!read_one(in)) break;
      used += in.used();
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return ok_;
  }
  // Whether the body ended right after the last of the entries its head counts.
  bool whole() const { return ok_ && head_read_ && read_ == count_ && pending_.empty(); }

 private:
  // One record when it has come whole; false when it has not (yet).
  bool read_one(Reader& in) {
    if (!head_read_) {
      const std::uint8_t* magic = in.take(kMagic.size());
      const std::string_view root = in.text();
      count_ = in.u64();
      if (!in.ok()) return false;
      ok_ = std::memcmp(magic, kMagic.data(), kMagic.size()) == 0 && root == root_;
      head_read_ = true;
      return ok_;
    }
    if (read_ == count_) return false;  // whatever follows the last entry is damage
    CachedHash entry{};
    entry.stamp.size = in.u64();
    entry.stamp.mtime_ns = static_cast<std::int64_t>(in.u64());
    entry.stamp.inode = in.u64();
    entry.stamp.ctime_ns = static_cast<std::int64_t>(in.u64());
    entry.hashed_at_ns = static_cast<std::int64_t>(in.u64());
    if (const std::uint8_t* digest = in.take(kDigestSize)) std::memcpy(entry.digest.data(), digest, kDigestSize);
    const std::string_view path = in.text();
    if (!in.ok()) return false;
    ++read_;
    add_(path, entry, count_);
    return true;
  }

  std::string_view root_;
  Add& add_;
  utils::Bytes pending_;
  bool head_read_ = false;
  bool ok_ = true;
  std::uint64_t count_ = 0;
  std::uint64_t read_ = 0;
};

// Hands each entry of the file to `add(path, entry, count, file_size)`; false when the file is
// missing or anything is wrong with it (some entries may have been handed over by then).
template <class Add>
bool read_hash_file(platform::FileSystem& fs, const std::filesystem::path& file, std::string_view root, Add add) {
  auto fd = fs.open_at(AT_FDCWD, file.string(), O_RDONLY | O_NOCTTY | O_NOFOLLOW);
  if (!fd) return false;
  auto st = fs.stat_fd(fd->get());
  if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) < kMagic.size() + kDigestSize)
    return false;
  const auto file_size = static_cast<std::uint64_t>(st->st_size);
  const std::uint64_t body_size = file_size - kDigestSize;
  auto add_sized = [&](std::string_view path, const CachedHash& entry, std::uint64_t count) {
    add(path, entry, count, file_size);
  };
  HashFileParser parser(root, add_sized);
  utils::Sha256 check;
  std::array<std::uint8_t, kDigestSize> stored{};
  std::uint64_t at = 0;
  bool good = true;
  auto take = [&](utils::ByteView bytes) {
    const std::uint64_t got = bytes.size();
    if (at + got > file_size) return good = false;  // grew while read
    const std::uint64_t body = at < body_size ? std::min(got, body_size - at) : 0;
    check.update(bytes.first(body));
    if (!parser.take(bytes.first(body))) return good = false;
    const utils::ByteView tail = bytes.subspan(body);
    if (!tail.empty()) std::memcpy(stored.data() + (at + body - body_size), tail.data(), tail.size());
    at += got;
    return true;
  };
  if (!platform::read_fd_pieces(fd->get(), take) || !good) return false;
  return at == file_size && check.finish() == stored && parser.whole();
}

}  // namespace

bool cached_hash_usable(const CachedHash& entry, const platform::FileStamp& now) {
  return entry.stamp == now && platform::stamp_settled(now, entry.hashed_at_ns);
}

FileHashCache::FileHashCache(std::filesystem::path file, const std::filesystem::path& root)
    : file_(std::move(file)), root_(root.string()) {}

std::string_view FileHashCache::path_of(const Known& known) const {
  return std::string_view(paths_).substr(known.path_at, known.path_size);
}

std::optional<std::size_t> FileHashCache::known_at(std::string_view path) const {
  auto it = std::ranges::lower_bound(known_, path, {}, [this](const Known& k) { return path_of(k); });
  if (it == known_.end() || path_of(*it) != path) return std::nullopt;
  return static_cast<std::size_t>(it - known_.begin());
}

CachedHash FileHashCache::loaded_entry(std::size_t at) const {
  const Known& k = known_[at];
  const KnownStamp& s = stamps_[at];
  return {{k.size, s.mtime_ns, s.inode, s.ctime_ns}, s.hashed_at_ns, k.digest};
}

void FileHashCache::load(platform::FileSystem& fs) {
  std::lock_guard lock(mutex_);
  utils::release(known_);
  utils::release(stamps_);
  utils::release(added_);
  utils::release(paths_);
  ++known_changes_;
  only_usable_ = false;
  changed_ = false;
  const bool read = read_hash_file(
      fs, file_, root_, [&](std::string_view path, const CachedHash& e, std::uint64_t count, std::uint64_t file_size) {
        if (known_.empty()) {
          // The count is only believed as far as the file could hold that
          // many entries, whose paths then fill the rest of it.
          const std::uint64_t believed = std::min(count, file_size / kSmallestEntry);
          known_.reserve(believed);
          stamps_.reserve(believed);
          paths_.reserve(file_size - believed * kSmallestEntry);
        }
        known_.push_back({e.digest, e.stamp.size, paths_.size(), path.size()});
        stamps_.push_back({e.stamp.mtime_ns, e.stamp.inode, e.stamp.ctime_ns, e.hashed_at_ns});
        paths_ += path;
      });
  if (!read) {
    utils::release(known_);
    utils::release(stamps_);
    utils::release(paths_);
    return;
  }
  sort_loaded();
}

void FileHashCache::sort_loaded() {
  // The order is found by index and then applied to both arrays in place: neither is ever
  // held twice.
  std::vector<std::uint32_t> order(known_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [this](std::uint32_t i) { return path_of(known_[i]); });
  // Of a path the file holds twice, the later entry counts; the earlier go to the end.
  std::vector<std::uint32_t> dropped;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const bool repeated = i + 1 < order.size() && path_of(known_[order[i]]) == path_of(known_[order[i + 1]]);
    if (repeated)
      dropped.push_back(order[i]);
    else
      order[kept++] = order[i];
  }
  std::ranges::copy(dropped, order.begin() + static_cast<std::ptrdiff_t>(kept));
  utils::release(dropped);
  // Place i takes the entry at order[i], one cycle of the permutation at a time.
  for (std::uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    const Known known = known_[start];
    const KnownStamp stamp = stamps_[start];
    std::uint32_t at = start;
    for (;;) {
      const std::uint32_t from = order[at];
      order[at] = at;
      if (from == start) {
        known_[at] = known;
        stamps_[at] = stamp;
        break;
      }
      known_[at] = known_[from];
      stamps_[at] = stamps_[from];
      at = from;
    }
  }
  known_.resize(kept);
  stamps_.resize(kept);
}

std::optional<ContentDigest> FileHashCache::lookup(const std::string& path, const platform::FileStamp& now,
                                                   bool* loaded) {
  std::lock_guard lock(mutex_);
  bool was_loaded = false;
  auto digest = lookup_locked(path, now, was_loaded);
  if (loaded) *loaded = was_loaded;
  return digest;
}

bool FileHashCache::look_up_listed(const std::string& path, const platform::FileStamp& now) {
  std::lock_guard lock(mutex_);
  bool loaded = false;
  (void)lookup_locked(path, now, loaded);
  return loaded;
}

std::optional<ContentDigest> FileHashCache::lookup_locked(const std::string& path, const platform::FileStamp& now,
                                                          bool& loaded) {
  if (auto at = only_usable_ ? std::optional<std::size_t>() : known_at(path)) {
    loaded = true;
    KnownStamp& stamp = stamps_[*at];
    stamp.seen = true;
    stamp.usable = cached_hash_usable(loaded_entry(*at), now);
    if (!stamp.usable) return std::nullopt;
    return known_[*at].digest;
  }
  auto added = added_.find(path);
  if (added == added_.end()) return std::nullopt;
  Slot& slot = added->second;
  slot.seen = true;
  slot.usable = cached_hash_usable(slot.entry, now);
  if (!slot.usable) return std::nullopt;
  return slot.entry.digest;
}

void FileHashCache::remember(const std::string& path, const CachedHash& entry) {
  std::lock_guard lock(mutex_);
  if (auto at = only_usable_ ? std::optional<std::size_t>() : known_at(path)) {
    KnownStamp& stamp = stamps_[*at];
    changed_ = changed_ || !stamp.seen || loaded_entry(*at) != entry;
    known_[*at].digest = entry.digest;
    known_[*at].size = entry.stamp.size;
    stamp = KnownStamp{.mtime_ns = entry.stamp.mtime_ns,
                       .inode = entry.stamp.inode,
                       .ctime_ns = entry.stamp.ctime_ns,
                       .hashed_at_ns = entry.hashed_at_ns,
                       .seen = true,
                       .usable = true};
    return;
  }
  auto [it, added] = added_.try_emplace(path);
  Slot& slot = it->second;
  changed_ = changed_ || added || !slot.seen || slot.entry != entry;
  slot = Slot{.entry = entry, .seen = true, .usable = true};
}

bool FileHashCache::seen_since_load(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (auto added = added_.find(path); added != added_.end()) return added->second.seen;
  auto at = only_usable_ ? std::optional<std::size_t>() : known_at(path);
  return at && stamps_[*at].seen;
}

std::optional<CachedHash> FileHashCache::current(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (auto at = only_usable_ ? std::optional<std::size_t>() : known_at(path)) {
    if (!stamps_[*at].usable) return std::nullopt;
    return loaded_entry(*at);
  }
  auto added = added_.find(path);
  if (added == added_.end() || !added->second.usable) return std::nullopt;
  return added->second.entry;
}

void FileHashCache::keep_only_usable_digests() {
  std::lock_guard lock(mutex_);
  drop_loaded_stamps();
  keep_remembered();
}

sync::ScannedPaths FileHashCache::keep_only_usable_digests(std::vector<std::string> others) {
  std::lock_guard lock(mutex_);
  // Of the loaded entries looked up, those not usable are dropped now: their paths go with the
  // others. Those kept are then exactly the rest of the ones looked up.
  const bool listed = !only_usable_;
  if (listed) {
    for (std::size_t i = 0; i < known_.size(); ++i) {
      if (stamps_[i].seen && !stamps_[i].usable) others.emplace_back(path_of(known_[i]));
    }
  }
  drop_loaded_stamps();
  keep_remembered();
  std::ranges::sort(others);
  const std::size_t kept = listed ? known_.size() : 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < kept; ++i) bytes += known_[i].path_size;
  for (const std::string& other : others) bytes += other.size();
  const std::size_t count = kept + others.size();
  auto next = [this, kept, others = std::move(others), at = std::size_t{0}, other = std::size_t{0},
               since = known_changes_]() mutable -> std::optional<std::string_view> {
    std::lock_guard lock(mutex_);
    if (since != known_changes_) kept_paths_gone();
    // The other path given before is read by now: its room goes back.
    if (other > 0) std::string().swap(others[other - 1]);
    const bool kept_left = at < kept;
    const bool others_left = other < others.size();
    if (!kept_left && !others_left) return std::nullopt;
    if (kept_left) {
      const std::string_view path = path_of(known_[at]);
      if (!others_left || path <= others[other]) {
        if (others_left && path == others[other]) ++other;
        ++at;
        return path;
      }
    }
    return others[other++];
  };
  return sync::ScannedPaths(std::move(next), count, bytes);
}

void FileHashCache::drop_loaded_stamps() {
  if (only_usable_) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < known_.size(); ++i) {
    if (stamps_[i].usable) known_[kept++] = known_[i];
  }
  known_.resize(kept);
  ++known_changes_;
  utils::release(stamps_);
  // Only a folder that changed much leaves much room behind; the copy is then small.
  if (known_.capacity() / 2 > known_.size()) known_.shrink_to_fit();
  only_usable_ = true;
}

void FileHashCache::keep_remembered() {
  changed_ = false;
  std::size_t usable_added = 0;
  for (const auto& [path, slot] : added_) usable_added += slot.usable ? 1 : 0;
  if (usable_added == 0) {
    utils::release(added_);
    return;
  }
  ++known_changes_;
  // A digest remembered since the last keep replaces the kept one.
  std::erase_if(known_, [this](const Known& k) { return added_.contains(std::string(path_of(k))); });
  known_.reserve(known_.size() + usable_added);
  for (const auto& [path, slot] : added_) {
    if (!slot.usable) continue;
    known_.push_back({slot.entry.digest, slot.entry.stamp.size, paths_.size(), path.size()});
    paths_ += path;
  }
  utils::release(added_);
  std::ranges::sort(known_, {}, [this](const Known& k) { return path_of(k); });
}

std::optional<FileHashCache::Usable> FileHashCache::usable(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (auto added = added_.find(path); added != added_.end()) {
    if (!added->second.usable) return std::nullopt;
    return Usable{added->second.entry.digest, added->second.entry.stamp.size};
  }
  auto at = known_at(path);
  if (!at || (!only_usable_ && !stamps_[*at].usable)) return std::nullopt;
  return Usable{known_[*at].digest, known_[*at].size};
}

std::optional<ContentDigest> FileHashCache::usable_digest(const std::string& path) const {
  auto found = usable(path);
  if (!found) return std::nullopt;
  return found->digest;
}

std::uint64_t FileHashCache::write_seen(utils::Bytes& out) const {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < known_.size(); ++i) {
    if (!stamps_[i].seen) continue;
    put_entry(out, path_of(known_[i]), loaded_entry(i));
    ++count;
  }
  for (const auto& [path, slot] : added_) {
    if (!slot.seen) continue;
    put_entry(out, path, slot.entry);
    ++count;
  }
  return count;
}

std::uint64_t FileHashCache::write_over_file(utils::Bytes& out, platform::FileSystem& fs) const {
  const std::size_t head = out.size();
  std::uint64_t count = 0;
  const bool read = read_hash_file(fs, file_, root_,
                                   [&](std::string_view path, const CachedHash& entry, std::uint64_t, std::uint64_t) {
                                     if (added_.contains(std::string(path))) return;
                                     put_entry(out, path, entry);
                                     ++count;
                                   });
  // A file gone or damaged since it was loaded leaves only what was remembered.
  if (!read) {
    out.resize(head);
    count = 0;
  }
  for (const auto& [path, slot] : added_) {
    put_entry(out, path, slot.entry);
    ++count;
  }
  return count;
}

void FileHashCache::save(platform::FileSystem& fs) {
  utils::Bytes bytes;
  {
    std::lock_guard lock(mutex_);
    if (only_usable_) {
      if (!changed_) return;
      put_head(bytes, root_);
      set_count(bytes, root_, write_over_file(bytes, fs));
    } else {
      std::size_t seen = 0;
      for (const KnownStamp& s : stamps_) seen += s.seen ? 1 : 0;
      for (const auto& [path, slot] : added_) seen += slot.seen ? 1 : 0;
      if (!changed_ && seen == known_.size() + added_.size()) return;
      put_head(bytes, root_);
      set_count(bytes, root_, write_seen(bytes));
    }
    changed_ = false;
  }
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
