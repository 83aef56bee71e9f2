#include "drel-sync/net/listing_bound.h"

#include "drel-sync/net/texts.h"

namespace drel::sync {

std::string_view listing_overflow_text(ListingOverflow overflow) {
  switch (overflow) {
    case ListingOverflow::Objects: return net_text::kListingTooManyObjects;
    case ListingOverflow::KeyText: return net_text::kListingKeyTextTooLong;
    case ListingOverflow::Folders: return net_text::kListingTooManyFolders;
    case ListingOverflow::Depth: return net_text::kListingTooDeep;
    case ListingOverflow::None: break;
  }
  return {};
}

ListingOverflow ListingBound::add_object(std::string_view key) {
  if (++objects_ > limits_.max_objects) return ListingOverflow::Objects;
  return add_key_text(key);
}

ListingOverflow ListingBound::add_key_text(std::string_view text) {
  key_bytes_ += text.size();
  return key_bytes_ > limits_.max_key_bytes ? ListingOverflow::KeyText : ListingOverflow::None;
}

ListingOverflow ListingBound::add_folder(std::string_view key, std::uint32_t depth) {
  if (depth > limits_.max_depth) return ListingOverflow::Depth;
  if (++folders_ > limits_.max_folders) return ListingOverflow::Folders;
  return add_key_text(key);
}

}  // namespace drel::sync
