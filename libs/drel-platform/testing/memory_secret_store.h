#pragma once
// A SecretStore in memory for tests: keeps the plain bytes, records what was set aside,
// and can be told to fail its next operations.
#include <optional>
#include <string>
#include <vector>

#include "drel-platform/secret_store.h"

namespace drel::platform {

class MemorySecretStore final : public SecretStore {
 public:
  std::optional<utils::Bytes> stored;
  std::vector<utils::Bytes> set_aside;  // blobs kept aside, oldest first
  std::optional<std::string> load_error;
  std::optional<std::string> save_error;
  std::optional<std::string> delete_error;
  int saves = 0;
  int deletes = 0;

  LoadResult load_secret_bytes() override {
    if (load_error) return std::unexpected(*load_error);
    if (!stored) return std::optional<SecretBuffer>{};
    return std::optional<SecretBuffer>{SecretBuffer(*stored)};
  }

  Result save_secret_bytes(utils::ByteView plain, OldBlob old = OldBlob::Replace) override {
    if (save_error) return std::unexpected(*save_error);
    ++saves;
    keep_aside(old);
    stored = utils::Bytes(plain.begin(), plain.end());
    return {};
  }

  Result delete_secret_bytes(OldBlob old = OldBlob::Replace) override {
    if (delete_error) return std::unexpected(*delete_error);
    ++deletes;
    keep_aside(old);
    stored.reset();
    return {};
  }

 private:
  void keep_aside(OldBlob old) {
    if (old == OldBlob::SetAside && stored) set_aside.push_back(*stored);
  }
};

}  // namespace drel::platform
