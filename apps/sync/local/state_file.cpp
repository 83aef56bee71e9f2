/*
 * Converts the sync state between a SyncState and compact JSON, and loads and saves it as one file
 * in a state directory. On reading, the text passes piece by piece through StateEvents, which
 * sends the two large members to streaming readers and leaves the rest to a small tree; read_state
 * then joins both into a SyncState. Writing runs the other way through write_state_text, which
 * serves both the in-memory text and the file by way of a flush callback. Reading errors travel up
 * as message strings until load_sync_state turns them into a log line and a fresh state. A caller
 * must heed read_failed from the load before it calls write_sync_state, which takes no notice of
 * it.
 */
#include "sync/local/state_file.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>

#include "drel-platform/atomic_file.h"
#include "drel-platform/durable_file.h"
#include "drel-platform/file_system.h"
#include "drel-platform/system_error.h"
#include "drel-platform/whole_file.h"
#include "drel-sync/ids.h"
#include "drel-sync/manifest_events.h"
#include "drel-utils/json.h"
#include "drel-utils/json_document.h"
#include "drel-utils/json_record_events.h"
#include "drel-utils/json_stream.h"
#include "drel-utils/json_text_list.h"
#include "drel-utils/log.h"
#include "drel-utils/record_reader.h"
#include "sync/local/texts.h"

namespace drel::sync_service {
namespace {

namespace json = utils::json;
using json::OrderedValue;
using json::Value;

// The position is the enumerator's value, so the order must match IdSource: DeviceName is 2 and
// finds "device_name". These words are stored in state files; renaming one makes a file that holds
// the old word fail to load.
constexpr std::array<std::string_view, 6> kIdSourceTexts = {"unknown", "name",  "device_name",
                                                            "host",    "model", "random"};

// Absence is written as null rather than by leaving the key out; read_optional_text turns the null
// back into an empty optional.
OrderedValue optional_text(const std::optional<std::string>& text) {
  return text ? OrderedValue(*text) : OrderedValue(nullptr);
}

template <class T>
std::expected<T, std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// The two layers mean different things: the outer error is a value of the wrong type, while an
// empty inner optional is a plain null. Callers have to test the outer one first.
std::expected<std::optional<std::string>, std::string> read_optional_text(const Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto text = json::as_string(v);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>{std::move(*text)};
}

std::expected<std::optional<std::uint64_t>, std::string> read_optional_u64(const Value& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  auto n = json::as_u64(v);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>{*n};
}

// A halt is stored as its sentence and read back into its kind here, once.
std::expected<std::optional<Halt>, std::string> read_optional_halt(const Value& v) {
  auto text = read_optional_text(v);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<Halt>{};
  // A string of any content goes to halt_from_text, and nothing here turns its result into a
  // reading error; a value that is neither string nor null does fail.
  return std::optional<Halt>{halt_from_text(**text)};
}

std::expected<IdSource, std::string> read_id_source(const Value& v) {
  auto text = json::as_string(v);
  if (!text) return std::unexpected(text.error());
  auto source = id_source_from_text(*text);
  // An unrecognised word is an error and does not fall back to IdSource::Unknown, so it makes the
  // whole state unreadable.
  if (!source) return std::unexpected(std::string("unknown variant, expected one of the id sources"));
  return *source;
}

std::expected<RetryState, std::string> read_retry(const Value& v, const json::Document* document) {
  if (auto ok = json::require_object(v, "struct RetryState"); !ok) return std::unexpected(ok.error());
  RetryState out;
  utils::json::RecordReader f(v, document);
  // The two required keys must be present once "retry" is, while a missing optional one leaves the
  // default from RetryState. The field readers return nothing here; a fault shows up in finish().
  f.required("failures", out.failures, json::as_u32);
  f.required("next_at", out.next_at, json::as_u64);
  f.optional("halted", out.halted, read_optional_halt);
  f.optional("last_error", out.last_error, read_optional_text);
  if (auto ok = f.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<RetiredId, std::string> read_retired(const Value& v, const json::Document* document) {
  if (auto ok = json::require_object(v, "struct RetiredId"); !ok) return std::unexpected(ok.error());
  RetiredId out;
  utils::json::RecordReader f(v, document);
  f.required("id", out.id, json::as_string);
  f.required("nonce", out.nonce, json::as_string);
  // A retired id without "gen_" keeps generation 0, whereas a missing id or nonce refuses the
  // record.
  f.optional("gen_", out.gen, json::as_u64);
  if (auto ok = f.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::vector<RetiredId>, std::string> read_retired_list(const Value& v, const json::Document* document) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<RetiredId> out;
  for (const Value& item : v) {
    // The first bad item fails the whole list, so no partly read list of retired ids reaches the
    // state.
    auto retired = read_retired(item, document);
    if (!retired) return std::unexpected(retired.error());
    out.push_back(std::move(*retired));
  }
  return out;
}

// A map from device id to manifest: a repeated device id is no error, the later one counts.
std::expected<std::map<std::string, sync::Manifest>, std::string> read_remote_cache(const Value& v,
                                                                                    const json::Document* document) {
  if (auto ok = json::require_object(v, "a map"); !ok) return std::unexpected(ok.error());
  std::map<std::string, sync::Manifest> out;
  for (const auto& [device, manifest] : v.items()) {
    auto read = sync::manifest_from_json(manifest, document);
    if (!read) return std::unexpected(read.error());
    out[device] = std::move(*read);
  }
  return out;
}

// How the two large members are read: from the parsed value, or as a streaming reader took them.
using FilesRead = std::function<std::expected<sync::FileMap, std::string>(const Value&)>;
using RemoteCacheRead = std::function<std::expected<std::map<std::string, sync::Manifest>, std::string>(const Value&)>;

// The two large members come in through callbacks, so this function need not know whether they
// were streamed or sit in the tree. The order of the field calls is also the order in which faults
// are found: with "gen_" a string and "lamport" an array, the error names `lamport`, whichever
// stands first in the text.
std::expected<SyncState, std::string> read_state(const Value& v, const json::Document* document,
                                                 const FilesRead& read_files, const RemoteCacheRead& read_cache) {
  if (auto ok = json::require_object(v, "struct SyncState"); !ok) return std::unexpected(ok.error());
  SyncState out;
  utils::json::RecordReader f(v, document);
  f.required("device", out.device, json::as_string);
  f.optional("lamport", out.lamport, json::as_u64);
  f.optional("gen_", out.gen, json::as_u64);
  f.optional("last_nonce", out.last_nonce, json::as_string);
  f.optional("files", out.files, read_files);
  f.optional("remote_cache", out.remote_cache, read_cache);
  f.optional("published_digest", out.published_digest, json::as_string);
  f.optional("pending", out.pending, json::as_text_list);
  f.optional("retry", out.retry, read_retry);
  f.optional("last_ok", out.last_ok, read_optional_u64);
  // A text without "group" leaves the group empty; the device id is not filled in for it as
  // new_sync_state does.
  f.optional("group", out.group, json::as_string);
  f.optional("group_name", out.group_name, json::as_string);
  f.optional("group_name_at", out.group_name_at, json::as_u64);
  f.optional("identity_confirmed", out.identity_confirmed, json::as_bool);
  f.optional("retired_ids", out.retired_ids, read_retired_list);
  f.optional("id_source", out.id_source, read_id_source);
  f.optional("quota_hit", out.quota_hit, json::as_bool);
  if (auto ok = f.finish(); !ok) return std::unexpected(ok.error());
  // Checked after finish(), so a missing, repeated or mistyped device is reported as that and not
  // as an invalid id.
  if (!sync::is_valid_device_id(out.device)) return std::unexpected(std::string("invalid device id"));
  return out;
}

// The state's text as it comes: the file map and the cached manifests are read entry by entry
// while the small members are built as a tree, so a large state never stands whole in memory
// as a JSON tree.
class StateEvents final : public json::RecordEvents {
 public:
  // Callable on an rvalue because it uses the object up: the document is taken and the streamed
  // maps are moved out. The callbacks refer to the local document, which is sound because they run
  // inside read_state, before it goes out of scope.
  std::expected<SyncState, std::string> finish() && {
    const json::Document document = take_document();
    return read_state(
        document.root(), &document,
        [&](const Value& files) {
          // When the member was streamed, its content lies in files_ and the value passed in is
          // ignored. Otherwise the value itself is read from the tree.
          if (diverted("files")) return std::move(*files_).finish();
          return sync::files_from_json(files, &document);
        },
        [&](const Value& cache) {
          if (diverted("remote_cache")) return std::move(*cache_).finish();
          return read_remote_cache(cache, &document);
        });
  }

 private:
  // Gives the parser the reader that takes this member's value; nullptr leaves the member to the
  // tree. emplace starts a new reader, so a second "files" begins empty, and read_state then
  // refuses the repeated key. The returned pointer leads into this object, which must stay in
  // place during the parse.
  json::ValueEvents* divert(const std::string& key) override {
    if (key == "files") return &files_.emplace();
    if (key == "remote_cache") return &cache_.emplace();
    return nullptr;
  }

  std::optional<sync::FileMapEvents> files_;
  std::optional<sync::ManifestMapEvents> cache_;
};

// Strict reading of the text `next_piece` gives: records refuse repeated keys, the maps keep
// the later value. The parse is judged first, so a text that is no JSON fails as such.
std::expected<SyncState, std::string> read_state_pieces(const json::NextPiece& next_piece) {
  StateEvents events;
  // A parse error carries line and column, while the errors from finish() name fields.
  if (auto parsed = json::parse_pieces(next_piece, events); !parsed) return std::unexpected(parsed.error().text());
  return std::move(events).finish();
}

}  // namespace

// The index is not checked, so the argument has to be one of the declared enumerators.
std::string_view id_source_text(IdSource source) { return kIdSourceTexts[static_cast<std::size_t>(source)]; }

// Matches the exact word and casts its position back: "host" is at index 3, which is
// IdSource::Host. The word "unknown" yields IdSource::Unknown, an unlisted word yields nullopt.
std::optional<IdSource> id_source_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kIdSourceTexts.size(); ++i) {
    if (kIdSourceTexts[i] == text) return static_cast<IdSource>(i);
  }
  return std::nullopt;
}

SyncState new_sync_state(std::string device, IdSource source) {
  SyncState state;
  // The group copies the id before the next line moves it away; swapped, the group would take a
  // moved-from string.
  state.group = device;
  state.device = std::move(device);
  state.id_source = source;
  return state;
}

namespace {

// The state's text, handed to `flush` in pieces as write_state_pieces describes. The file map
// and the cached manifests are written entry by entry around the small members, so saving a
// large state never builds one JSON tree of it, nor, written in pieces, one text.
bool write_state_text(const SyncState& s, std::string& out, std::size_t piece_size, const sync::TextFlush& flush) {
  // The small members are split into those before and those after the two large maps. The order of
  // the assignments is the key order in the file. False is returned as soon as an append or the
  // last flush reports failure.
  OrderedValue head = OrderedValue::object();
  head["device"] = s.device;
  head["lamport"] = s.lamport;
  head["gen_"] = s.gen;
  head["last_nonce"] = s.last_nonce;
  OrderedValue tail = OrderedValue::object();
  tail["published_digest"] = s.published_digest;
  tail["pending"] = s.pending;
  OrderedValue retry = OrderedValue::object();
  retry["failures"] = s.retry.failures;
  retry["next_at"] = s.retry.next_at;
  retry["halted"] = s.retry.halted ? OrderedValue(halt_text(*s.retry.halted)) : OrderedValue(nullptr);
  retry["last_error"] = optional_text(s.retry.last_error);
  tail["retry"] = std::move(retry);
  tail["last_ok"] = s.last_ok ? OrderedValue(*s.last_ok) : OrderedValue(nullptr);
  tail["group"] = s.group;
  tail["group_name"] = s.group_name;
  tail["group_name_at"] = s.group_name_at;
  tail["identity_confirmed"] = s.identity_confirmed;
  OrderedValue retired = OrderedValue::array();
  for (const RetiredId& r : s.retired_ids) {
    OrderedValue item = OrderedValue::object();
    item["id"] = r.id;
    item["nonce"] = r.nonce;
    item["gen_"] = r.gen;
    retired.push_back(std::move(item));
  }
  tail["retired_ids"] = std::move(retired);
  tail["id_source"] = std::string(id_source_text(s.id_source));
  tail["quota_hit"] = s.quota_hit;

  out += json::dump_compact(head);
  // With the brace gone the object stays open, so the maps and the tail can follow as further
  // members. It has to happen before the first append that may flush, while the brace is still in
  // `out`.
  out.pop_back();  // its closing brace
  out += ",\"files\":";
  if (!sync::append_files_text(out, s.files, piece_size, flush)) return false;
  out += ",\"remote_cache\":{";
  // A flag is needed because `out` may have been emptied by a flush, so its last character cannot
  // tell whether a comma is due.
  bool first = true;
  for (const auto& [device, manifest] : s.remote_cache) {
    if (!first) out += ',';
    first = false;
    out += json::dump_compact(OrderedValue(device));
    out += ':';
    if (!sync::append_manifest_text(out, manifest, piece_size, flush)) return false;
  }
  out += "},";
  // Copies from position 1 to the end. The tail's own closing brace stays and closes the whole
  // state.
  out.append(json::dump_compact(tail), 1);  // without its opening brace
  return out.empty() || flush(out);
}

// What the state file is written in: a large state never stands whole in memory as text.
constexpr std::size_t kStatePieceSize = std::size_t{1} << 18;

}  // namespace

std::string sync_state_to_text(const SyncState& s) {
  std::string out;
  // With SIZE_MAX as piece size the text stays in `out`, and the final flush leaves it there by
  // returning true without clearing it.
  write_state_text(s, out, SIZE_MAX, [](std::string&) { return true; });
  return out;
}

platform::SysResult<void> write_state_pieces(platform::FileSystem& fs, const std::filesystem::path& path,
                                             const SyncState& state, std::size_t piece_size) {
  return platform::write_synced_pieces(fs, path, platform::CreateMode::Exclusive,
                                       [&](const platform::PieceSink& sink) -> platform::SysResult<void> {
                                         platform::SysResult<void> failure;
                                         std::string out;
                                         // A quarter is added because a piece can run past the
                                         // limit before it is flushed: for 262144 bytes, 327680
                                         // are reserved.
                                         out.reserve(piece_size + piece_size / 4);
                                         // The returned bool can be dropped: `failure` keeps the
                                         // result of the last sink call, and returning false stops
                                         // the writing before a later piece could replace it.
                                         write_state_text(state, out, piece_size, [&](std::string& piece) {
                                           failure = sink(utils::as_bytes(piece));
                                           piece.clear();
                                           return failure.has_value();
                                         });
                                         return failure;
                                       });
}

std::expected<SyncState, std::string> sync_state_from_text(std::string_view text) {
  return read_state_pieces(json::one_piece(text));
}

LoadedState load_sync_state(const std::filesystem::path& state_dir, const std::string& device, IdSource source) {
  const auto target = state_dir / kStateFileName;
  // Read in pieces: a large state's text is never held whole.
  auto pieces = platform::FilePieces::open(target);
  // Two levels again: an error means the file could not be opened, an empty value means there is
  // none.
  if (pieces && !*pieces) return {new_sync_state(device, source), false};
  // A placeholder that is not looked at if the open failed, since `read` then holds the error and
  // returns first.
  std::expected<SyncState, std::string> state = std::unexpected(std::string());
  platform::SysResult<void> read = pieces ? platform::SysResult<void>{} : std::unexpected(pieces.error());
  if (pieces) {
    state = read_state_pieces([&] { return (*pieces)->next(); });
    read = (*pieces)->finish();
  }
  // Judged before the parse result. A read that breaks off midway can look like a text cut short,
  // and taking that for corruption would move a possibly good file aside.
  if (!read) {
    utils::log_sync(std::string(local_text::kLogStateReadFailedPrefix) +
                    platform::system_error_text(read.error().code));
    utils::log_sync(local_text::kLogStateNotWriting);
    return {new_sync_state(device, source), true};
  }
  if (state) return {std::move(*state), false};
  utils::log_sync(local_text::kLogStateCorrupt);
  std::error_code ignored;
  // An earlier bad file is replaced, so one is kept at most. A failed rename is ignored and the
  // fresh state is returned all the same, with read_failed false.
  std::filesystem::rename(target, state_dir / kStateBadFileName, ignored);
  return {new_sync_state(device, source), false};
}

void write_sync_state(const std::filesystem::path& state_dir, const SyncState& state) {
  std::error_code mkdir_error;
  std::filesystem::create_directories(state_dir, mkdir_error);
  if (mkdir_error) {
    utils::log_sync(std::string(local_text::kLogStateMkdirFailedPrefix) + mkdir_error.message());
    return;
  }
  const auto target = state_dir / kStateFileName;
  // The temporary lies beside the target, so the rename stays within one directory. Until then the
  // previous state file is untouched.
  const auto temp = platform::temp_path_beside(target, platform::kTempSuffix);
  auto& fs = platform::system_file_system();
  auto written = write_state_pieces(fs, temp, state, kStatePieceSize);
  // Runs after a successful write and reuses `written`, so a single check below covers both steps,
  // and the temporary is removed whichever failed.
  if (written) written = platform::rename_durably(fs, temp, target);
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    utils::log_sync(std::string(local_text::kLogStateWriteFailedPrefix) + written.error().text());
  }
}

}  // namespace drel::sync_service
