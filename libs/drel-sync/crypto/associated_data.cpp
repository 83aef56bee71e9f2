#include "drel-sync/crypto/associated_data.h"

namespace drel::sync {
namespace {

// Store format, then kind; the fields after it never contain the separator (device ids
// are a-z 0-9 "-", object names base32, generations decimal).
constexpr std::string_view kFormat = "drelinput-sync/v1";
constexpr char kSeparator = '|';

std::string aad(std::string_view kind, std::string_view first) {
  std::string out;
  out.reserve(kFormat.size() + kind.size() + first.size() + 24);
  out.append(kFormat).push_back(kSeparator);
  out.append(kind).push_back(kSeparator);
  out.append(first);
  return out;
}

std::string aad(std::string_view kind, std::string_view first, std::uint64_t gen) {
  std::string out = aad(kind, first);
  out.push_back(kSeparator);
  out.append(std::to_string(gen));
  return out;
}

}  // namespace

std::string manifest_aad(std::string_view device, std::uint64_t gen) { return aad("manifest", device, gen); }

std::string blob_aad(std::string_view object_name) { return aad("blob", object_name); }

std::string device_record_aad(std::string_view device) { return aad("device-info", device); }

std::string learn_index_aad(std::string_view device, std::uint64_t gen) { return aad("learn-index", device, gen); }

std::string learn_object_aad(std::string_view object_name) { return aad("learn-object", object_name); }

}  // namespace drel::sync
