// "hashes.bin" in the state folder, as FileHashCache::load reads it. The file ends with the
// SHA-256 of what comes before; the target appends it to the input so that every input gets
// past the check and reaches the entries. Whatever the file holds, an entry that a lookup
// finds usable survives a save and a reload.
#include <fstream>

#include "drel-utils/sha256.h"
#include "drel-utils/testing/temp_folder.h"
#include "fuzz_input.h"
#include "sync/local/file_hash_cache.h"

namespace {

namespace service = drel::sync_service;

// The folder the seeds' caches were made for.
constexpr std::string_view kRoot = "/home/user/folder";
constexpr std::int64_t kT = 1'700'000'000'000'000'000;
constexpr drel::platform::FileStamp kStamp{100, kT, 42, kT};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const drel::utils::testing::TempFolder folder;
  const std::filesystem::path file = folder / std::string(service::kHashCacheFileName);
  const auto check = drel::utils::sha256({data, size});
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.write(reinterpret_cast<const char*>(check.data()), static_cast<std::streamsize>(check.size()));
  }
  auto& files = drel::platform::system_file_system();
  service::FileHashCache cache(file, std::string(kRoot));
  cache.load(files);
  const auto found = cache.lookup("a.txt", kStamp);
  (void)cache.lookup("sub/b.txt", {7, kT, 9, kT});
  (void)cache.current("sub/b.txt");
  cache.save(files);

  service::FileHashCache again(file, std::string(kRoot));
  again.load(files);
  DREL_FUZZ_CHECK(again.lookup("a.txt", kStamp) == found);
  return 0;
}
