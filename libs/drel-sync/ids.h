#pragma once
// Device ids: short, readable names of a device's folders in the store, made from the
// device's name where possible. Group ids follow the same rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drel-platform/random.h"

namespace drel::sync {

inline constexpr std::size_t kMaxDeviceIdLength = 24;

// 1 to 24 characters of a-z, 0-9 and "-", neither beginning nor ending with "-".
bool is_valid_device_id(std::string_view id);

// At most 16 characters of a-z, 0-9 and single "-", cut at a word boundary where it can
// be; none when the name has no ASCII letter or digit.
std::optional<std::string> device_slug(std::string_view name);

// 4 characters of "23456789abcdefghjkmnpqrstuvwxyz".
std::string random_code(platform::Random& random = platform::system_random());

// The slug (or a random code), with "-portable" for a portable installation.
std::string default_device_id(std::string_view name, bool portable,
                              platform::Random& random = platform::system_random());

// The base for numbers below 2, else the base cut to fit and "-{number}".
std::string numbered_device_id(std::string_view base, std::uint64_t number);

}  // namespace drel::sync
