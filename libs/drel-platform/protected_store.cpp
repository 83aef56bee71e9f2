/*
 * Seals a secret into one file with authenticated encryption and opens it again, using a random
 * key kept in a second file. A save gets or creates the key, builds associated data from the user
 * id and machine id, encrypts, then writes a temporary and renames it over the old blob. A load
 * runs the same path backwards but leaves a missing key missing. Both sides must build identical
 * associated data, or the tag check fails. With OldBlob::SetAside the old bytes get a second name
 * before the original is replaced or removed.
 */
#include "drel-platform/protected_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "drel-platform/atomic_file.h"
#include "drel-platform/durable_file.h"
#include "drel-platform/random.h"
#include "drel-platform/whole_file.h"
#include "drel-utils/fill.h"
#include "drel-utils/text.h"

namespace drel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "DRS1";
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;     // 32
constexpr std::size_t kMinBlobSize = kMagic.size() + kNonceSize + kTagSize;       // 44
// The length is given because the label's closing NUL is part of the data, and a view built from
// the bare literal would stop before it: 15 characters plus the NUL make 16.
constexpr std::string_view kAdLabel{"drel-secrets-v1\0", 16};

std::string os_error(int err) { return SysError{err}.text(); }

std::string open_failed(std::string_view why) { return utils::fill(kOpenFailedText, why); }
std::string seal_failed(std::string_view why) { return utils::fill(kSealFailedText, why); }
std::string key_unusable(const fs::path& path, std::string_view why) {
  return utils::fill(kKeyFileUnusableText, utils::display_path(path), why);
}

// Creates `folder` and the missing folders above it with `mode`; an errno on failure.
int make_folders(FileSystem& files, const fs::path& folder, unsigned mode) {
  if (folder.empty()) return 0;
  auto st = files.stat_at(AT_FDCWD, folder.string(), true);
  if (st) return S_ISDIR(st->st_mode) ? 0 : ENOTDIR;
  if (st.error().code != ENOENT) return st.error().code;
  // Parents come first: with only /a present, a call for /a/b/c recurses to /a, then makes /a/b
  // and /a/b/c on the way back. The comparison stops the recursion at a root, whose parent is
  // itself.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (int err = make_folders(files, folder.parent_path(), mode)) return err;
  }
  auto made = files.mkdir_at(AT_FDCWD, folder.string(), mode);
  // Another process may make the folder between the stat and the mkdir, so EEXIST counts as
  // success.
  if (!made && made.error().code != EEXIST) return made.error().code;
  return 0;
}

// Writes `bytes` to a new 0600 file beside `target` and flushes it; removes it on failure.
std::expected<fs::path, int> write_temp_beside(FileSystem& files, const fs::path& target, utils::ByteView bytes) {
  fs::path temp = platform::temp_path_beside(target, platform::kTempSuffix);
  auto written = write_synced(files, temp, bytes, CreateMode::Exclusive, 0600);
  if (!written) {
    (void)files.unlink_at(AT_FDCWD, temp.string(), 0);
    return std::unexpected(written.error().code);
  }
  return temp;
}

// Links `path` under the first free name of "{path}.bad", "{path}.bad.1", … without ever
// replacing one. A link rather than a rename: "secrets.bin" itself stays until the caller
// replaces or removes it, so a kill at any step leaves both names holding the old bytes.
// A missing `path` has nothing to keep.
int keep_aside(FileSystem& files, const fs::path& path) {
  for (unsigned n = 0;; ++n) {
    fs::path bad = path;
    bad += n == 0 ? std::string(kDamagedCopySuffix) : fmt::format("{}.{}", kDamagedCopySuffix, n);
    // A link refuses an existing name with EEXIST, so testing a name and claiming it are one step,
    // and the loop moves on to the next number.
    auto linked = files.link_at(AT_FDCWD, path.string(), AT_FDCWD, bad.string());
    if (linked || linked.error().code == ENOENT) return 0;
    if (linked.error().code != EEXIST) return linked.error().code;
  }
}

// The per-user key, read from a file that only this user can read.
std::expected<SecretBuffer, std::string> read_key_file(const ProtectedFileOptions& options, int* missing_errno) {
  const fs::path& path = options.key_path;
  auto fd = options.files->open_at(AT_FDCWD, path.string(), O_RDONLY | O_NOCTTY | O_NOFOLLOW);
  if (!fd) {
    // Reported apart from the text so that read_or_create_key makes a key when the file is absent
    // and in no other case; a key that exists but is refused stays as it is.
    if (missing_errno != nullptr && fd.error().code == ENOENT) *missing_errno = ENOENT;
    return std::unexpected(key_unusable(path, fd.error().text()));
  }
  struct stat st {};
  // Checked through the open descriptor, so the owner and mode belong to the very file that is
  // read below, even if the path is swapped meanwhile.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(key_unusable(path, os_error(errno)));
  // Anything another user could have planted or can read is not our key.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    // The mask 077 covers the group and other bits: 0640 & 077 leaves 040 and is refused, 0600 &
    // 077 leaves 0.
    return std::unexpected(key_unusable(path, os_error(EACCES)));
  }
  auto bytes = read_rest(fd->get());
  if (!bytes) return std::unexpected(key_unusable(path, bytes.error().text()));
  SecretBuffer key(std::move(*bytes));
  if (key.size() != kKeySize) return std::unexpected(key_unusable(path, os_error(EINVAL)));
  return key;
}

// Creates the key file on the first save: a 0600 temporary in a 0700 folder, linked into
// place so that a second process racing us either wins (we read theirs) or loses.
std::expected<SecretBuffer, std::string> read_or_create_key(const ProtectedFileOptions& options) {
  int missing = 0;
  auto existing = read_key_file(options, &missing);
  if (existing || missing != ENOENT) return existing;

  const fs::path& path = options.key_path;
  if (!path.has_parent_path()) return std::unexpected(key_unusable(path, kNoParentText));
  FileSystem& files = *options.files;
  if (int err = make_folders(files, path.parent_path(), 0700))
    return std::unexpected(key_unusable(path, os_error(err)));

  SecretBuffer key(kKeySize);
  fill_random(key.span());
  // The whole key is written under the temporary name before the link, so no process can read a
  // partly written key at the final path.
  auto temp = write_temp_beside(files, path, key.view());
  if (!temp) return std::unexpected(key_unusable(path, os_error(temp.error())));
  // A link fails with EEXIST where a rename would replace the other process's key and make blobs
  // already sealed with it unreadable.
  int link_err = ::link(temp->c_str(), path.c_str()) == 0 ? 0 : errno;
  (void)files.unlink_at(AT_FDCWD, temp->string(), 0);
  if (link_err == EEXIST) return read_key_file(options, nullptr);
  if (link_err != 0) return std::unexpected(key_unusable(path, os_error(link_err)));
  if (auto dir = files.open_at(AT_FDCWD, path.parent_path().string(), O_RDONLY | O_DIRECTORY)) {
    sync_folder(files, dir->get());
  }
  return key;
}

// "drel-secrets-v1\0" + decimal uid + "\0" + the machine id's first line, trimmed.
std::expected<std::string, std::string> associated_data(const ProtectedFileOptions& options) {
  std::string ad(kAdLabel);
  ad += std::to_string(static_cast<unsigned long long>(options.uid));
  // The NUL keeps the two fields apart: uid 1 with id 23 and uid 12 with id 3 would otherwise both
  // read 123.
  ad.push_back('\0');
  auto bytes = read_whole_file(options.machine_id_path, 0, *options.files);
  if (!bytes) {
    return std::unexpected(fmt::format("{}: {}", utils::display_path(options.machine_id_path), bytes.error().text()));
  }
  // Without a machine id the data ends after the uid and its NUL; a blob sealed that way stops
  // opening once the file gains a non-blank first line.
  if (!*bytes) return ad;
  std::string_view line = utils::as_text(**bytes);
  line = line.substr(0, line.find('\n'));
  constexpr std::string_view kBlank = " \t\r\v\f";
  auto first = line.find_first_not_of(kBlank);
  if (first != std::string_view::npos) {
    line = line.substr(first, line.find_last_not_of(kBlank) - first + 1);
    ad += line;
  }
  return ad;
}

}  // namespace

bool is_damaged_copy_name(std::string_view name, std::string_view file_name) {
  if (!name.starts_with(file_name)) return false;
  name.remove_prefix(file_name.size());
  if (!name.starts_with(kDamagedCopySuffix)) return false;
  name.remove_prefix(kDamagedCopySuffix.size());
  if (name.empty()) return true;
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  return !name.empty() && name.front() != '0' && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

fs::path default_secret_key_path() {
  const char* explicit_path = std::getenv("DREL_SECRET_KEY_FILE");
  if (explicit_path != nullptr && *explicit_path != '\0') return explicit_path;
  fs::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the base-directory rules say.
  if (xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
      config = fs::path(home) / ".config";
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      config = fs::path(entry->pw_dir) / ".config";
    }
  }
  return config / "drelinput" / "secret-store.key";
}

ProtectedFileStore ProtectedFileStore::for_blob(fs::path blob_path) {
  ProtectedFileOptions options;
  options.blob_path = std::move(blob_path);
  options.key_path = default_secret_key_path();
  // Test seams: black-box tests play another machine or account through these.
  if (const char* machine = std::getenv("DREL_SECRET_MACHINE_ID_FILE"); machine != nullptr && *machine != '\0') {
    options.machine_id_path = machine;
  }
  if (const char* uid = std::getenv("DREL_SECRET_UID"); uid != nullptr && *uid != '\0') {
    char* end = nullptr;
    // strtoul reports overflow through errno and does not reset it on success, so it is cleared
    // first.
    errno = 0;
    unsigned long value = std::strtoul(uid, &end, 10);
    // Trailing text is rejected: 12x leaves end on the x. A leading minus needs its own test
    // because strtoul accepts it and wraps the value. A rejected value leaves the running user's
    // id in place.
    if (errno == 0 && *end == '\0' && *uid != '-') options.uid = static_cast<uid_t>(value);
  }
  return ProtectedFileStore(std::move(options));
}

SecretStore::LoadResult ProtectedFileStore::load_secret_bytes() {
  auto read = read_whole_file(options_.blob_path, 0, *options_.files);
  if (!read) return std::unexpected(read.error().text());
  if (!*read) return std::optional<SecretBuffer>{};
  const utils::Bytes* blob = &**read;
  // The size test comes first: it keeps std::equal within the blob and the size subtractions below
  // from wrapping. Exactly 44 bytes is valid and holds an empty secret.
  if (blob->size() < kMinBlobSize || !std::equal(kMagic.begin(), kMagic.end(), blob->begin())) {
    return std::unexpected(open_failed(kBadCipherText));
  }
  auto ad = associated_data(options_);
  if (!ad) return std::unexpected(ad.error());
  // Never created by a load: without the key there is nothing to open.
  auto key = read_key_file(options_, nullptr);
  if (!key) return std::unexpected(open_failed(key.error()));

  const std::uint8_t* nonce = blob->data() + kMagic.size();
  const std::uint8_t* cipher = nonce + kNonceSize;
  // Still counts the tag: a 100-byte blob gives 100 - 4 - 24 = 72 here and 72 - 16 = 56 plain
  // bytes.
  std::size_t cipher_size = blob->size() - kMagic.size() - kNonceSize;
  SecretBuffer plain(cipher_size - kTagSize);
  unsigned long long plain_size = 0;
  // One failure covers a wrong key, user or machine and an altered byte, since the tag check
  // cannot tell them apart.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, cipher, cipher_size,
                                                 reinterpret_cast<const unsigned char*>(ad->data()), ad->size(), nonce,
                                                 key->data()) != 0) {
    return std::unexpected(open_failed(kBadCipherText));
  }
  return std::optional<SecretBuffer>{std::move(plain)};
}

SecretStore::Result ProtectedFileStore::save_secret_bytes(utils::ByteView plain, OldBlob old) {
  auto key = read_or_create_key(options_);
  if (!key) return std::unexpected(seal_failed(key.error()));
  auto ad = associated_data(options_);
  if (!ad) return std::unexpected(ad.error());

  utils::Bytes blob(kMinBlobSize + plain.size());
  std::copy(kMagic.begin(), kMagic.end(), blob.begin());
  std::uint8_t* nonce = blob.data() + kMagic.size();
  // Each save draws a new nonce, since the key stays the same and XChaCha20-Poly1305 loses its
  // protection when a nonce repeats under one key.
  fill_random({nonce, kNonceSize});
  unsigned long long cipher_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceSize, &cipher_size, plain.data(), plain.size(),
                                             reinterpret_cast<const unsigned char*>(ad->data()), ad->size(), nullptr,
                                             nonce, key->data());

  FileSystem& files = *options_.files;
  const fs::path& path = options_.blob_path;
  if (!path.has_parent_path()) return std::unexpected(kNoParentText);
  if (int err = make_folders(files, path.parent_path(), 0700)) return std::unexpected(os_error(err));
  // The new blob is written and flushed before the old one is touched, so a failure up to here
  // leaves the old blob as it was.
  auto temp = write_temp_beside(files, path, blob);
  if (!temp) return std::unexpected(os_error(temp.error()));
  // An unreadable old blob may still hold the only copy of a key: keep it before replacing.
  int err = old == OldBlob::SetAside ? keep_aside(files, path) : 0;
  // A failed keep_aside skips the rename, so the old blob stays where it is.
  if (err == 0) {
    auto renamed = rename_durably(files, *temp, path);
    if (!renamed) err = renamed.error().code;
  }
  if (err != 0) {
    (void)files.unlink_at(AT_FDCWD, temp->string(), 0);
    return std::unexpected(os_error(err));
  }
  return {};
}

SecretStore::Result ProtectedFileStore::delete_secret_bytes(OldBlob old) {
  const fs::path& path = options_.blob_path;
  if (old == OldBlob::SetAside) {
    if (int err = keep_aside(*options_.files, path)) return std::unexpected(os_error(err));
  }
  auto removed = options_.files->unlink_at(AT_FDCWD, path.string(), 0);
  // A blob that is already gone is the wanted result, so deleting twice succeeds.
  if (!removed && removed.error().code != ENOENT) return std::unexpected(os_error(removed.error().code));
  return {};
}

}  // namespace drel::platform
