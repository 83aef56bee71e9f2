/*
 * Turns manifests and their file maps into JSON text and back, and seals and opens that text.
 * Writing has two routes that must give the same bytes: builders of a JSON tree, and text writers
 * that skip the tree and can work in pieces, entry by entry or straight into a hash. Reading stops
 * at the first thing that does not fit. A sealed manifest is opened under its device and
 * generation, parsed, range-checked and compared with those two, and only then are its entries'
 * device texts interned.
 */
#include "drel-sync/manifest.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/ids.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest_events.h"
#include "drel-sync/texts.h"
#include "drel-utils/json_unique_keys.h"

namespace drel::sync {

namespace json = utils::json;

// The order of the members is part of the format and must match append_member, or the text and its
// hash differ between the two routes. A missing base is written as null, while an empty "absorbed"
// and a false "exec" are left out and read back as their defaults.
json::OrderedValue entry_to_json(const Entry& entry) {
  json::OrderedValue out = json::OrderedValue::object();
  out["hash"] = entry.hash.text();
  out["base"] = entry.base ? json::OrderedValue(entry.base->text()) : json::OrderedValue(nullptr);
  out["deleted"] = entry.deleted;
  out["lamport"] = entry.lamport;
  out["device"] = entry.device.str();
  if (!entry.absorbed.empty()) {
    json::OrderedValue absorbed = json::OrderedValue::array();
    for (const ContentHash& hash : entry.absorbed) absorbed.push_back(hash.text());
    out["absorbed"] = std::move(absorbed);
  }
  if (entry.exec) out["exec"] = true;
  return out;
}

json::OrderedValue files_to_json(const FileMap& files) {
  json::OrderedValue out = json::OrderedValue::object();
  for (const auto& [key, entry] : files) out[key] = entry_to_json(entry);
  return out;
}

// The text writers split this object around "files", and ends_with_nonce relies on "nonce" and
// "prev" being the last two members, so a new member needs changes there too.
json::OrderedValue manifest_to_json(const Manifest& manifest) {
  json::OrderedValue out = json::OrderedValue::object();
  out["device"] = manifest.device;
  out["gen_"] = manifest.gen;
  out["lamport"] = manifest.lamport;
  out["files"] = files_to_json(manifest.files);
  out["nonce"] = manifest.nonce;
  out["prev"] = manifest.prev;
  return out;
}

namespace {

// A string as dump_compact writes it. Keys, hashes and device ids are nearly always printable
// ASCII without a quote or a backslash, which it writes as they are; the rest go through it.
void append_string(std::string& out, const std::string& text) {
  // A tab, a quote, 0x7f or the bytes of é send the text through dump_compact; an empty text
  // counts as plain and becomes two quotes.
  const bool plain = std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json::dump_compact(json::OrderedValue(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// A hash as append_string writes its text; a digest's hex digits need no escape.
void append_hash(std::string& out, const ContentHash& hash) {
  // Without a digest the hash is some other text, which may need escaping.
  if (!hash.digest()) {
    append_string(out, hash.text());
    return;
  }
  out += '"';
  hash.append_text(out);
  out += '"';
}

// "key":{entry} as files_to_json writes one member, without building its JSON tree: every
// save of the state, digest and publication writes the whole map.
void append_member(std::string& out, const std::string& key, const Entry& entry) {
  append_string(out, key);
  // A live entry without base gives, after its key,
  // :{"hash":"...","base":null,"deleted":false,"lamport":7,"device":"d1"}.
  out += R"(:{"hash":)";
  append_hash(out, entry.hash);
  out += R"(,"base":)";
  if (entry.base)
    append_hash(out, *entry.base);
  else
    out += "null";
  out += entry.deleted ? R"(,"deleted":true)" : R"(,"deleted":false)";
  out += R"(,"lamport":)";
  out += std::to_string(entry.lamport);
  out += R"(,"device":)";
  append_string(out, entry.device);
  if (!entry.absorbed.empty()) {
    out += R"(,"absorbed":[)";
    for (std::size_t i = 0; i < entry.absorbed.size(); ++i) {
      if (i > 0) out += ',';
      append_hash(out, entry.absorbed[i]);
    }
    out += ']';
  }
  if (entry.exec) out += R"(,"exec":true)";
  out += '}';
}

}  // namespace

void append_files_text(std::string& out, const FileMap& files) {
  // No string reaches this size, so the flush is never called and the result can be ignored.
  append_files_text(out, files, std::numeric_limits<std::size_t>::max(), [](std::string&) { return true; });
}

// The size is tested after each whole member, so a piece ends between entries and may be longer
// than `piece_size`: with a limit of 1000, text of 900 bytes that grows to 1200 is flushed at
// 1200. The flush is expected to empty `out`, or it is called again after each further entry. The
// closing brace, and whatever came after the last flush, stay in `out` for the caller. When a
// flush returns false, the text is left unfinished.
bool append_files_text(std::string& out, const FileMap& files, std::size_t piece_size, const TextFlush& flush) {
  out += '{';
  bool first = true;
  for (const auto& [key, entry] : files) {
    if (!first) out += ',';
    first = false;
    append_member(out, key, entry);
    if (out.size() >= piece_size && !flush(out)) return false;
  }
  out += '}';
  return true;
}

namespace {

// What manifest_to_text writes before the map's opening brace, and after its closing one.
std::string manifest_head_text(const Manifest& manifest) {
  // Gives {"device":"d1","gen_":3,"lamport":9} first; without its last brace and with the "files"
  // key added, it is ready for the map.
  json::OrderedValue head = json::OrderedValue::object();
  head["device"] = manifest.device;
  head["gen_"] = manifest.gen;
  head["lamport"] = manifest.lamport;
  std::string text = json::dump_compact(head);
  text.pop_back();  // its closing brace
  return text + ",\"files\":";
}

// The closing brace of this small object stays and closes the whole manifest.
std::string manifest_tail_text(const Manifest& manifest) {
  json::OrderedValue tail = json::OrderedValue::object();
  tail["nonce"] = manifest.nonce;
  tail["prev"] = manifest.prev;
  std::string text = json::dump_compact(tail);
  text[0] = ',';  // in place of its opening brace
  return text;
}

}  // namespace

void append_manifest_text(std::string& out, const Manifest& manifest) {
  out += manifest_head_text(manifest);
  append_files_text(out, manifest.files);
  out += manifest_tail_text(manifest);
}

// The tail is added after the last possible flush, so on true the caller still has to write out
// what `out` holds.
bool append_manifest_text(std::string& out, const Manifest& manifest, std::size_t piece_size, const TextFlush& flush) {
  out += manifest_head_text(manifest);
  if (!append_files_text(out, manifest.files, piece_size, flush)) return false;
  out += manifest_tail_text(manifest);
  return true;
}

// Takes only the members around the map: entries in head.files are not written. The tail is fixed
// here, so a later change to the nonce or to "prev" in `head` has no effect.
ManifestTextWriter::ManifestTextWriter(const Manifest& head)
    : text_(manifest_head_text(head) + "{"), tail_(manifest_tail_text(head)) {}

// For the same text as manifest_to_text, the caller must add entries in the map's order and each
// key once; neither is checked here.
void ManifestTextWriter::add(const std::string& key, const Entry& entry) {
  if (!first_) text_ += ',';
  first_ = false;
  append_member(text_, key, entry);
}

// Moves the text out, so this is the last call on a writer.
std::string ManifestTextWriter::finish() {
  text_ += '}';
  text_ += tail_;
  return std::move(text_);
}

std::string files_to_text(const FileMap& files) {
  std::string out;
  append_files_text(out, files);
  return out;
}

std::string manifest_to_text(const Manifest& manifest) {
  std::string out;
  append_manifest_text(out, manifest);
  return out;
}

// Hashes the bytes files_to_text would give for the same entries, one entry's text at a time, so
// the whole text is never held in memory. The opening brace goes in here and the closing one in
// finish.
FilesTextHash::FilesTextHash() { hasher_.update(utils::as_bytes("{")); }

void FilesTextHash::add(const std::string& key, const Entry& entry) {
  std::string text = first_ ? "" : ",";
  first_ = false;
  append_member(text, key, entry);
  hasher_.update(utils::as_bytes(text));
}

// To be called once, after the last add, since it puts the closing brace into the hash.
std::string FilesTextHash::finish() {
  hasher_.update(utils::as_bytes("}"));
  return hasher_.finish_hex();
}

namespace {

// The limit itself is still allowed. Besides the manifest's own two numbers, the clock of each
// entry is checked.
bool numbers_in_range(const Manifest& m) {
  if (m.gen > kMaxStoreNumber || m.lamport > kMaxStoreNumber) return false;
  for (const auto& [key, entry] : m.files)
    if (entry.lamport > kMaxStoreNumber) return false;
  return true;
}

std::expected<ContentHash, std::string> as_hash(const json::Value& value) {
  auto text = json::as_string(value);
  if (!text) return std::unexpected(text.error());
  return ContentHash::from_text(*text);
}

// One item that is not a hash refuses the whole list.
std::expected<std::vector<ContentHash>, std::string> read_hash_list(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<ContentHash> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto hash = as_hash(item);
    if (!hash) return std::unexpected(hash.error());
    out.push_back(std::move(*hash));
  }
  return out;
}

// Refuses the first of the record's own `keys` that the object repeats; other repeated keys
// are no concern of the record's.
std::expected<void, std::string> refuse_repeated(const json::Value& object, const json::Document* document,
                                                 std::initializer_list<std::string_view> keys) {
  // The parsed object itself no longer shows a repeat, so without a document there is nothing to
  // check.
  if (document == nullptr) return {};
  // Goes by the order of `keys`, not of the text: when both "base" and "hash" are repeated, the
  // error names "hash", which entry_from_json lists first.
  for (std::string_view key : keys) {
    if (!document->repeated(object, key)) continue;
    document->note_repeat(object, key);
    return std::unexpected(json::duplicate_field(key));
  }
  return {};
}

}  // namespace

// Repeats are checked before any field is read, then the fields in a fixed order, and the first
// error is returned. Members with other names are ignored.
std::expected<Entry, std::string> entry_from_json(const json::Value& value, const json::Document* document,
                                                  EntryDevice devices, PendingTexts* pending) {
  if (auto ok = json::require_object(value, "struct Entry"); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_repeated(value, document, {"hash", "base", "deleted", "lamport", "device", "absorbed", "exec"});
      !ok)
    return std::unexpected(ok.error());
  Entry entry;
  auto hash = json::required_field(value, "hash", as_hash);
  if (!hash) return std::unexpected(hash.error());
  entry.hash = std::move(*hash);
  auto base = json::optional_field(value, "base", as_hash);
  if (!base) return std::unexpected(base.error());
  entry.base = std::move(*base);
  auto deleted = json::required_field(value, "deleted", json::as_bool);
  if (!deleted) return std::unexpected(deleted.error());
  entry.deleted = *deleted;
  auto lamport = json::required_field(value, "lamport", json::as_u64);
  if (!lamport) return std::unexpected(lamport.error());
  entry.lamport = *lamport;
  auto device = json::required_field(value, "device", json::as_string);
  if (!device) return std::unexpected(device.error());
  // An entry's device becomes part of a conflict copy's file name on every reader.
  if (devices == EntryDevice::DeviceId && !is_valid_device_id(*device))
    return std::unexpected(std::string(store_text::kBadEntryDevice));
  // With `pending` the text is only held for now; the caller interns it with intern_entry_devices
  // once the whole manifest is accepted. Without it, the text is interned at once.
  entry.device = pending != nullptr ? pending->hold(*device) : InternedText(*device);
  auto absorbed = json::defaulted_field(value, "absorbed", read_hash_list, std::vector<ContentHash>{});
  if (!absorbed) return std::unexpected(absorbed.error());
  entry.absorbed = std::move(*absorbed);
  auto exec = json::defaulted_field(value, "exec", json::as_bool, false);
  if (!exec) return std::unexpected(exec.error());
  entry.exec = *exec;
  return entry;
}

// Keyed by store key: a repeated key is no error, the later entry counts.
std::expected<FileMap, std::string> files_from_json(const json::Value& value, const json::Document* document,
                                                    EntryDevice devices, PendingTexts* pending) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  // Holds the device texts when the caller passes no holder; the entries are then interned below,
  // before this one goes.
  PendingTexts own;
  FileMap files;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto entry = entry_from_json(it.value(), document, devices, pending != nullptr ? pending : &own);
    if (!entry) return std::unexpected(entry.error());
    files.emplace(it.key(), std::move(*entry));
  }
  // With a holder from the caller, interning is left to the caller, who may still refuse the
  // manifest.
  if (pending == nullptr) intern_entry_devices(files);
  return files;
}

void intern_entry_devices(FileMap& files) {
  const std::string* held = nullptr;
  InternedText own;
  for (auto& [key, entry] : files) {
    // Compares addresses, not texts: neighbouring entries that share one held text are interned
    // once, and equal texts at different addresses merely cost another lookup. `held` still points
    // to the old text after an entry's device is replaced, so the holder must outlive this loop.
    if (&entry.device.str() != held) {
      held = &entry.device.str();
      own = InternedText(*held);
    }
    entry.device = own;
  }
}

// Accepts any text as an entry's device. When reading fails, the held texts go with `pending` and
// nothing is interned.
std::expected<Manifest, std::string> manifest_from_json(const json::Value& value, const json::Document* document) {
  PendingTexts pending;
  auto manifest = manifest_from_json(value, document, [&](const json::Value& v) {
    return files_from_json(v, document, EntryDevice::AnyText, &pending);
  });
  if (manifest) intern_entry_devices(manifest->files);
  return manifest;
}

std::expected<Manifest, std::string> manifest_from_json(const json::Value& value, const json::Document* document,
                                                        const FilesReader& read_files) {
  if (auto ok = json::require_object(value, "struct Manifest"); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_repeated(value, document, {"device", "gen_", "lamport", "files", "nonce", "prev"}); !ok)
    return std::unexpected(ok.error());
  Manifest manifest;
  auto device = json::required_field(value, "device", json::as_string);
  if (!device) return std::unexpected(device.error());
  manifest.device = std::move(*device);
  auto gen = json::required_field(value, "gen_", json::as_u64);
  if (!gen) return std::unexpected(gen.error());
  manifest.gen = *gen;
  auto lamport = json::required_field(value, "lamport", json::as_u64);
  if (!lamport) return std::unexpected(lamport.error());
  manifest.lamport = *lamport;
  // The caller's reader runs only after the device, generation and clock have been read, and its
  // error is passed on as it is.
  auto files = json::required_field(value, "files", read_files);
  if (!files) return std::unexpected(files.error());
  manifest.files = std::move(*files);
  // The writers here put in both "nonce" and "prev"; a text that lacks them is still read, with
  // empty values.
  auto nonce = json::defaulted_field(value, "nonce", json::as_string, std::string{});
  if (!nonce) return std::unexpected(nonce.error());
  manifest.nonce = std::move(*nonce);
  auto prev = json::defaulted_field(value, "prev", json::as_string, std::string{});
  if (!prev) return std::unexpected(prev.error());
  manifest.prev = std::move(*prev);
  return manifest;
}

namespace {

// The manifest with its entries' devices still held by `pending`.
std::expected<Manifest, std::string> read_manifest_text(std::string_view text, EntryDevice devices,
                                                        PendingTexts& pending) {
  // Entry by entry: a whole tree of a large folder's manifest takes several times the text.
  ManifestEvents events(devices, &pending);
  if (auto parsed = json::parse_pieces_refusing_repeats(json::one_piece(text), events); !parsed)
    return std::unexpected(parsed.error().text());
  return std::move(events).finish();
}

}  // namespace

// Does not run numbers_in_range or compare the device and generation with expected ones;
// read_opened_manifest does both.
std::expected<Manifest, std::string> manifest_from_text(std::string_view text, EntryDevice devices) {
  PendingTexts pending;
  auto manifest = read_manifest_text(text, devices, pending);
  if (manifest) intern_entry_devices(manifest->files);
  return manifest;
}

// The manifest's own device and generation go into the associated data, so it opens only when
// asked for under the same two.
utils::Bytes seal_manifest(const Manifest& manifest, const SecretKey& files_key, platform::Random& random) {
  return seal_manifest_text(manifest_to_text(manifest), manifest.device, manifest.gen, files_key, random);
}

// `device` and `gen` must be the ones written in `text`: opening succeeds with whatever was given
// here, but read_opened_manifest then refuses a text that names others.
utils::Bytes seal_manifest_text(std::string_view text, std::string_view device, std::uint64_t gen,
                                const SecretKey& files_key, platform::Random& random) {
  return seal_object(files_key, manifest_aad(device, gen), utils::as_bytes(text), false, random);
}

CryptoResult<utils::Bytes> open_manifest(const SecretKey& files_key, std::string_view device, std::uint64_t gen,
                                         utils::ByteView sealed) {
  return open_object(files_key, manifest_aad(device, gen), sealed);
}

// Takes over `sealed`, which the caller must not use afterwards; open_manifest only views its
// input.
CryptoResult<utils::Bytes> open_manifest_in_place(const SecretKey& files_key, std::string_view device,
                                                  std::uint64_t gen, utils::Bytes&& sealed) {
  return open_object_in_place(files_key, manifest_aad(device, gen), std::move(sealed));
}

CryptoResult<Manifest> read_manifest_in_place(const SecretKey& files_key, std::string_view device, std::uint64_t gen,
                                              utils::Bytes&& sealed) {
  auto plain = open_manifest_in_place(files_key, device, gen, std::move(sealed));
  if (!plain) return std::unexpected(plain.error());
  return read_opened_manifest(*plain, device, gen);
}

CryptoResult<Manifest> read_opened_manifest(utils::ByteView opened, std::string_view device, std::uint64_t gen) {
  // A peer's manifest is kept only once all of it is checked, its own device and generation
  // included: a refused one, read again every round, must leave nothing behind.
  PendingTexts pending;
  // Entry devices must be valid device ids on this route, so one bad entry refuses the whole
  // manifest.
  auto manifest = read_manifest_text(utils::as_text(opened), EntryDevice::DeviceId, pending);
  if (!manifest)
    return std::unexpected(CryptoError::format(std::string(store_text::kManifestPrefix) + manifest.error()));
  if (!numbers_in_range(*manifest))
    return std::unexpected(
        CryptoError::format(std::string(store_text::kManifestPrefix) + std::string(store_text::kNumberOutOfRange)));
  // The text names its device and generation apart from the associated data, and the two must
  // agree: a text with "gen_" 4 opened as generation 5 is corrupt.
  if (manifest->device != device || manifest->gen != gen) return std::unexpected(CryptoError::corrupt());
  // Comes after the last refusal, while `pending` still holds the texts.
  intern_entry_devices(manifest->files);
  return std::move(*manifest);
}

// Leaves `sealed` as it is, for callers that still need the bytes; otherwise it gives the same
// result as read_manifest_in_place.
CryptoResult<Manifest> read_manifest(const SecretKey& files_key, std::string_view device, std::uint64_t gen,
                                     utils::ByteView sealed) {
  auto plain = open_manifest(files_key, device, gen, sealed);
  if (!plain) return std::unexpected(plain.error());
  return read_opened_manifest(*plain, device, gen);
}

SealedEnding manifest_ending(const SecretKey& files_key, std::string_view device, std::uint64_t gen) {
  // Its last members (the nonce and the previous one) take a few dozen bytes.
  constexpr std::size_t kEndingSize = 4096;
  return SealedEnding(files_key, manifest_aad(device, gen), kEndingSize);
}

// Looks only at the end of the text, so the last part of a manifest is enough as long as it covers
// both members.
bool ends_with_nonce(utils::ByteView opened, std::string_view nonce) {
  // The tail is ,"nonce":"<nonce>","prev":"<hex digits>"} ; no string inside the map can hold
  // an unescaped quote, so this only matches the manifest's own last members.
  std::string_view text = utils::as_text(opened);
  // An empty nonce identifies no manifest, so it never matches, even when the text holds an empty
  // one.
  if (nonce.empty() || !text.ends_with("\"}")) return false;
  text.remove_suffix(2);
  // In ...,"nonce":"n1","prev":"9f0e"} the last two characters are gone by now; this steps back
  // over 9f0e to the quote that opens it. With an empty "prev" it stops at that quote at once.
  const std::size_t hex = text.find_last_not_of("0123456789abcdef");
  if (hex == std::string_view::npos) return false;
  text = text.substr(0, hex + 1);
  // The nonce is compared as it stands in the JSON text, so it has to be one that is written
  // without escapes. The leading comma and quotes make it match in full, not just by its ending.
  const std::string head = ",\"nonce\":\"" + std::string(nonce) + "\",\"prev\":\"";
  return text.ends_with(head);
}

}  // namespace drel::sync
