// The settings the core sends (in "hello" and "settings"): read, checked, written back.
#include "drel-sync-ipc/settings.h"
#include "drel-utils/json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = drel::utils::json;
  auto value = json::parse_strict(drel::fuzz::as_text(data, size));
  if (!value) return 0;
  auto settings = drel::ipc::read_sync_settings(*value);
  if (!settings) return 0;
  (void)drel::ipc::validate_settings(*settings);
  // The writer's output reads back as the same settings.
  auto written = json::parse_strict(json::dump_compact(drel::ipc::write_sync_settings(*settings)));
  DREL_FUZZ_CHECK(written);
  auto again = drel::ipc::read_sync_settings(*written);
  DREL_FUZZ_CHECK(again && *again == *settings);
  return 0;
}
