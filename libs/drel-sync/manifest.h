#pragma once
// A device's published view of the library: one Entry per file key, each naming a file
// version by its content hash with the causal data that orders versions. The written
// form is exact (member order, omitted members, escapes) because the round hashes the
// written "files" map to decide whether a new manifest is needed; the sync state keeps
// the same records in "state.json".
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-platform/random.h"
#include "drel-sync/content_hash.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/errors/crypto_error.h"
#include "drel-sync/hash_list.h"
#include "drel-sync/interned_text.h"
#include "drel-utils/bytes.h"
#include "drel-utils/json.h"
#include "drel-utils/json_document.h"
#include "drel-utils/sha256.h"

namespace drel::sync {

// The one-byte members sit together before the rest: a large folder's maps hold an entry per
// file, and none of them pads.
struct Entry {
  ContentHash hash;                 // SHA-256 of the content; empty in a deletion
  std::optional<ContentHash> base;  // the version this one was made from
  bool deleted = false;
  bool exec = false;
  std::uint64_t lamport = 0;
  InternedText device;  // the device that made the version: the same few in every map
  HashList absorbed;    // concurrent versions merged into this one

  bool operator==(const Entry&) const = default;
};

// File key -> entry, in byte order of the keys (std::string compares bytes as unsigned).
using FileMap = std::map<std::string, Entry>;

struct Manifest {
  std::string device;
  std::uint64_t gen = 0;  // "gen_"
  std::uint64_t lamport = 0;
  FileMap files;
  std::string nonce;  // 32 lower-case hex characters, new for every generation
  std::string prev;   // nonce of the previous generation, empty for the first

  bool operator==(const Manifest&) const = default;
};

// The manifest's entry of `key`; none when it holds none.
inline const Entry* entry_in(const Manifest& manifest, const std::string& key) {
  auto it = manifest.files.find(key);
  return it == manifest.files.end() ? nullptr : &it->second;
}

// Writers: members in their fixed order; "absorbed" only when non-empty, "exec" only when true.
utils::json::OrderedValue entry_to_json(const Entry& entry);
utils::json::OrderedValue files_to_json(const FileMap& files);
utils::json::OrderedValue manifest_to_json(const Manifest& manifest);
// Compact texts of the above (the digest of a round is the hash of files_to_text), written
// entry by entry: a large map never becomes one JSON tree.
std::string files_to_text(const FileMap& files);
std::string manifest_to_text(const Manifest& manifest);
void append_files_text(std::string& out, const FileMap& files);
void append_manifest_text(std::string& out, const Manifest& manifest);
// The same texts for a file that need not hold them whole: `flush` is given `out` whenever it
// holds `piece_size` bytes or more, to hand it on and empty it; its false stops the writing
// and is returned.
using TextFlush = std::function<bool(std::string& out)>;
bool append_files_text(std::string& out, const FileMap& files, std::size_t piece_size, const TextFlush& flush);
bool append_manifest_text(std::string& out, const Manifest& manifest, std::size_t piece_size, const TextFlush& flush);

// The content hash of files_to_text, written one entry at a time so that a large map never
// becomes one JSON tree. Entries are added in ascending key order.
class FilesTextHash {
 public:
  FilesTextHash();
  void add(const std::string& key, const Entry& entry);
  std::string finish();

 private:
  utils::Sha256 hasher_;
  bool first_ = true;
};

// manifest_to_text written one entry at a time, for a map that is never built whole: `head`
// gives every member but "files" (its map is not read). Entries are added in ascending key
// order; finish() gives the text and spends the writer.
class ManifestTextWriter {
 public:
  explicit ManifestTextWriter(const Manifest& head);
  void add(const std::string& key, const Entry& entry);
  std::string finish();

 private:
  std::string text_;
  std::string tail_;
  bool first_ = true;
};

// What an entry's "device" may hold. A peer's manifest names devices by their ids only, and an
// entry that does not is refused before its text is kept: interned texts are never freed, and a
// refused manifest must leave nothing behind.
enum class EntryDevice { AnyText, DeviceId };

// Readers of an already strictly parsed value: unknown members ignored, "base" null or
// missing is none, "absorbed" missing is empty, "exec" missing is false, "nonce" and
// "prev" missing are empty. Errors are the reader's message ("missing field `files`").
// `document`, when the value is part of one, tells which keys were repeated (see Document).
// Entry devices are held by `pending` when it is given, to be made the process's own by
// intern_entry_devices once the whole input is accepted; the readers of a map or a manifest
// without one do that themselves when they succeed.
std::expected<Entry, std::string> entry_from_json(const utils::json::Value& value,
                                                  const utils::json::Document* document = nullptr,
                                                  EntryDevice devices = EntryDevice::AnyText,
                                                  PendingTexts* pending = nullptr);
std::expected<FileMap, std::string> files_from_json(const utils::json::Value& value,
                                                    const utils::json::Document* document = nullptr,
                                                    EntryDevice devices = EntryDevice::AnyText,
                                                    PendingTexts* pending = nullptr);
// Makes every entry's device the process's own, looking each run of one device up once.
void intern_entry_devices(FileMap& files);
std::expected<Manifest, std::string> manifest_from_json(const utils::json::Value& value,
                                                        const utils::json::Document* document = nullptr);
// manifest_from_json with the "files" member read by `read_files` (given that member's value),
// for a reader that took the map from the text by itself.
using FilesReader = std::function<std::expected<FileMap, std::string>(const utils::json::Value& files)>;
std::expected<Manifest, std::string> manifest_from_json(const utils::json::Value& value,
                                                        const utils::json::Document* document,
                                                        const FilesReader& read_files);
// Strict parse (duplicate members refused) and read.
std::expected<Manifest, std::string> manifest_from_text(std::string_view text,
                                                        EntryDevice devices = EntryDevice::AnyText);

// The manifest sealed under the files subkey, bound to its own device and generation,
// never deflated. The caller stores it under manifest_key(device, gen).
utils::Bytes seal_manifest(const Manifest& manifest, const SecretKey& files_key,
                           platform::Random& random = platform::system_random());

// seal_manifest of the text of a manifest of `device` and `gen` written as manifest_to_text writes it.
utils::Bytes seal_manifest_text(std::string_view text, std::string_view device, std::uint64_t gen,
                                const SecretKey& files_key, platform::Random& random = platform::system_random());

// Opens the bytes fetched from manifest_key(device, gen). Open failures come back as they
// are; unreadable JSON, a generation or Lamport time of 2^53 or more, and an entry whose
// device is not a device id give `Format` "清单: {}"; a manifest naming another device or
// generation gives `Corrupt`.
CryptoResult<Manifest> read_manifest(const SecretKey& files_key, std::string_view device, std::uint64_t gen,
                                     utils::ByteView sealed);
// The two steps of read_manifest: opening the bytes, then reading the opened text.
CryptoResult<utils::Bytes> open_manifest(const SecretKey& files_key, std::string_view device, std::uint64_t gen,
                                         utils::ByteView sealed);
CryptoResult<Manifest> read_opened_manifest(utils::ByteView opened, std::string_view device, std::uint64_t gen);
// open_manifest and read_manifest of fetched bytes they take over, opened inside their own
// buffer: a large manifest is not held sealed and opened at once.
CryptoResult<utils::Bytes> open_manifest_in_place(const SecretKey& files_key, std::string_view device,
                                                  std::uint64_t gen, utils::Bytes&& sealed);
CryptoResult<Manifest> read_manifest_in_place(const SecretKey& files_key, std::string_view device, std::uint64_t gen,
                                              utils::Bytes&& sealed);
// Whether an opened text ends as manifest_to_text ends a manifest whose nonce is `nonce`:
// this device's own publication can be recognized without reading its whole map.
bool ends_with_nonce(utils::ByteView opened, std::string_view nonce);
// The ending of the manifest fetched from manifest_key(device, gen), read as it arrives: as
// much of it as ends_with_nonce needs to recognize any manifest the service writes.
SealedEnding manifest_ending(const SecretKey& files_key, std::string_view device, std::uint64_t gen);

}  // namespace drel::sync
