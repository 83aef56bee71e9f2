#include "drel-platform/protected_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "drel-platform/random.h"

namespace drel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "DRS1";
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;     // 32
constexpr std::size_t kMinBlobSize = kMagic.size() + kNonceSize + kTagSize;       // 44
constexpr std::string_view kAdLabel{"drel-secrets-v1\0", 16};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::generic_category().message(err), err); }

std::string open_failed(std::string_view why) { return fmt::format(fmt::runtime(kOpenFailedText), why); }
std::string seal_failed(std::string_view why) { return fmt::format(fmt::runtime(kSealFailedText), why); }
std::string key_unusable(const fs::path& path, std::string_view why) {
  return fmt::format(fmt::runtime(kKeyFileUnusableText), path.string(), why);
}

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release_close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads the whole descriptor; an errno on failure.
std::expected<utils::Bytes, int> read_all(int fd) {
  utils::Bytes out;
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
}

int write_all(int fd, utils::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The folder's entries reach the disk; a failure is not worth failing a write that is done.
void sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::fsync(fd.get());
}

// Creates `folder` and the missing folders above it with `mode`; an errno on failure.
int make_folders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return 0;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (int err = make_folders(folder.parent_path(), mode)) return err;
  }
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

// ".{name}.{pid}-{12 hex}{suffix}" beside `target`.
fs::path temp_beside(const fs::path& target, std::string_view suffix) {
  std::array<std::uint8_t, 6> random{};
  fill_random(random);
  std::string hex;
  for (auto byte : random) hex += fmt::format("{:02x}", byte);
  return target.parent_path() /
         fmt::format(".{}.{}-{}{}", target.filename().string(), static_cast<long>(::getpid()), hex, suffix);
}

// Writes `bytes` to a new 0600 file at `path` and flushes it; removes it on failure.
int write_new_file(const fs::path& path, utils::ByteView bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return errno;
  int err = write_all(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  int close_err = fd.release_close();
  if (err == 0) err = close_err;
  if (err != 0) ::unlink(path.c_str());
  return err;
}

// Moves `path` to the first free name of "{path}.bad", "{path}.bad.1", … without ever
// replacing one. A missing `path` has nothing to keep.
int set_aside(const fs::path& path) {
  for (unsigned n = 0;; ++n) {
    fs::path bad = path;
    bad += n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno == ENOENT) return 0;
    if (errno != EEXIST) return errno;
  }
}

// The per-user key, read from a file that only this user can read.
std::expected<SecretBuffer, std::string> read_key_file(const ProtectedFileOptions& options, int* missing_errno) {
  const fs::path& path = options.key_path;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) {
    int err = errno;
    if (missing_errno != nullptr && err == ENOENT) *missing_errno = err;
    return std::unexpected(key_unusable(path, os_error(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(key_unusable(path, os_error(errno)));
  // Anything another user could have planted or can read is not our key.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(key_unusable(path, os_error(EACCES)));
  }
  auto bytes = read_all(fd.get());
  if (!bytes) return std::unexpected(key_unusable(path, os_error(bytes.error())));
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
  if (int err = make_folders(path.parent_path(), 0700)) return std::unexpected(key_unusable(path, os_error(err)));

  SecretBuffer key(kKeySize);
  fill_random(key.span());
  fs::path temp = temp_beside(path, ".tmp");
  if (int err = write_new_file(temp, key.view())) return std::unexpected(key_unusable(path, os_error(err)));
  int link_err = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (link_err == EEXIST) return read_key_file(options, nullptr);
  if (link_err != 0) return std::unexpected(key_unusable(path, os_error(link_err)));
  sync_folder(path.parent_path());
  return key;
}

// "drel-secrets-v1\0" + decimal uid + "\0" + the machine id's first line, trimmed.
std::expected<std::string, std::string> associated_data(const ProtectedFileOptions& options) {
  std::string ad(kAdLabel);
  ad += std::to_string(static_cast<unsigned long long>(options.uid));
  ad.push_back('\0');
  Fd fd(::open(options.machine_id_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) {
    if (errno == ENOENT) return ad;
    return std::unexpected(fmt::format("{}: {}", options.machine_id_path.string(), os_error(errno)));
  }
  auto bytes = read_all(fd.get());
  if (!bytes) return std::unexpected(fmt::format("{}: {}", options.machine_id_path.string(), os_error(bytes.error())));
  std::string_view line = utils::as_text(*bytes);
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
    errno = 0;
    unsigned long value = std::strtoul(uid, &end, 10);
    if (errno == 0 && *end == '\0' && *uid != '-') options.uid = static_cast<uid_t>(value);
  }
  return ProtectedFileStore(std::move(options));
}

SecretStore::LoadResult ProtectedFileStore::load_secret_bytes() {
  Fd fd(::open(options_.blob_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) {
    if (errno == ENOENT) return std::optional<SecretBuffer>{};
    return std::unexpected(os_error(errno));
  }
  auto blob = read_all(fd.get());
  if (!blob) return std::unexpected(os_error(blob.error()));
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
  std::size_t cipher_size = blob->size() - kMagic.size() - kNonceSize;
  SecretBuffer plain(cipher_size - kTagSize);
  unsigned long long plain_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, cipher, cipher_size,
                                                 reinterpret_cast<const unsigned char*>(ad->data()), ad->size(),
                                                 nonce, key->data()) != 0) {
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
  fill_random({nonce, kNonceSize});
  unsigned long long cipher_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceSize, &cipher_size, plain.data(), plain.size(),
                                             reinterpret_cast<const unsigned char*>(ad->data()), ad->size(), nullptr,
                                             nonce, key->data());

  const fs::path& path = options_.blob_path;
  if (!path.has_parent_path()) return std::unexpected(kNoParentText);
  if (int err = make_folders(path.parent_path(), 0700)) return std::unexpected(os_error(err));
  fs::path temp = temp_beside(path, ".tmp");
  if (int err = write_new_file(temp, blob)) return std::unexpected(os_error(err));
  // An unreadable old blob may still hold the only copy of a key: keep it before replacing.
  if (old == OldBlob::SetAside) {
    if (int err = set_aside(path)) {
      ::unlink(temp.c_str());
      return std::unexpected(os_error(err));
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  sync_folder(path.parent_path());
  return {};
}

SecretStore::Result ProtectedFileStore::delete_secret_bytes(OldBlob old) {
  const fs::path& path = options_.blob_path;
  if (old == OldBlob::SetAside) {
    if (int err = set_aside(path)) return std::unexpected(os_error(err));
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_error(errno));
  }
  if (path.has_parent_path()) sync_folder(path.parent_path());
  return {};
}

}  // namespace drel::platform
