#pragma once
// "secrets.bin" sealed to this user and this machine. The file holds "DRS1", a 24-byte
// nonce and XChaCha20-Poly1305 of the plain bytes under a per-user 32-byte key; the
// associated data binds it to the user id and the machine id, so a copy taken to another
// account or machine does not open. The key file lives outside the state folder, so the
// state folder alone (a backup, a synced copy) never carries what opens it.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drel-platform/file_system.h"
#include "drel-platform/secret_store.h"

namespace drel::platform {

struct ProtectedFileOptions {
  std::filesystem::path blob_path;  // the state folder's "secrets.bin"
  std::filesystem::path key_path;   // see default_secret_key_path
  // The user and machine the blob is bound to (its associated data); tests vary them to
  // play another account or machine. The key file must belong to the running user anyway.
  std::filesystem::path machine_id_path = "/etc/machine-id";
  uid_t uid = ::getuid();
  FileSystem* files = &system_file_system();
};

// $DREL_SECRET_KEY_FILE when set, else ${XDG_CONFIG_HOME:-$HOME/.config}/drelinput/secret-store.key.
std::filesystem::path default_secret_key_path();

class ProtectedFileStore final : public SecretStore {
 public:
  explicit ProtectedFileStore(ProtectedFileOptions options) : options_(std::move(options)) {}
  // The real store over `blob_path` with the default key file, machine id and user
  // ($DREL_SECRET_MACHINE_ID_FILE and $DREL_SECRET_UID replace the last two in tests).
  static ProtectedFileStore for_blob(std::filesystem::path blob_path);

  LoadResult load_secret_bytes() override;
  Result save_secret_bytes(utils::ByteView plain, OldBlob old = OldBlob::Replace) override;
  Result delete_secret_bytes(OldBlob old = OldBlob::Replace) override;

  const ProtectedFileOptions& options() const { return options_; }

 private:
  ProtectedFileOptions options_;
};

// A damaged file is kept aside as "{file}.bad", then "{file}.bad.1", "{file}.bad.2", …
inline constexpr std::string_view kDamagedCopySuffix = ".bad";

// Whether `name` is one of the names a damaged `file_name` is kept aside under: "{file}.bad",
// or "{file}.bad." and a number from 1 written without leading zeros.
bool is_damaged_copy_name(std::string_view name, std::string_view file_name);

// Texts of the store, with the system texts they wrap.
inline constexpr const char* kOpenFailedText = "DPAPI 解密失败（换了用户或机器？）: {}";
inline constexpr const char* kSealFailedText = "DPAPI 加密失败: {}";
inline constexpr const char* kBadCipherText = "密文校验失败";
inline constexpr const char* kKeyFileUnusableText = "密钥文件 {} 不可用: {}";
inline constexpr const char* kNoParentText = "无父目录";

}  // namespace drel::platform
