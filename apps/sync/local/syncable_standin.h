#pragma once
// Stand-in for the shared never-synced filter until the store library provides it.
#include <string_view>

namespace drel::sync_service {

bool standin_is_syncable(std::string_view path);

}  // namespace drel::sync_service
