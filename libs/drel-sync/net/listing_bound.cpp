/*
 * Keeps running totals for one listing and names the limit a call has passed. The totals are never
 * taken back, so once the object, folder, key text or request limit is passed, the next call of
 * that kind fails too.
 */
#include "drel-sync/net/listing_bound.h"

#include "drel-sync/net/texts.h"

namespace drel::sync {

std::string_view listing_overflow_text(ListingOverflow overflow) {
  switch (overflow) {
    case ListingOverflow::Objects: return net_text::kListingTooManyObjects;
    case ListingOverflow::KeyText: return net_text::kListingKeyTextTooLong;
    case ListingOverflow::Folders: return net_text::kListingTooManyFolders;
    case ListingOverflow::Depth: return net_text::kListingTooDeep;
    case ListingOverflow::EmptyPages: return net_text::kListingEmptyPages;
    case ListingOverflow::Requests: return net_text::kListingTooManyRequests;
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
  // Depth is checked before anything is counted, so a folder that lies too deep uses up neither
  // the folder count nor key text.
  if (depth > limits_.max_depth) return ListingOverflow::Depth;
  if (++folders_ > limits_.max_folders) return ListingOverflow::Folders;
  return add_key_text(key);
}

ListingOverflow ListingBound::add_request() {
  if (requests_ > 0) {
    // The page before is judged only now, by whether objects_ moved since the last request. With a
    // limit of 2, the second empty page in a row refuses the next request.
    empty_pages_ = objects_ == objects_before_page_ ? empty_pages_ + 1 : 0;
    if (empty_pages_ >= limits_.max_empty_pages) return ListingOverflow::EmptyPages;
  }
  objects_before_page_ = objects_;
  if (++requests_ > limits_.max_requests) return ListingOverflow::Requests;
  return ListingOverflow::None;
}

}  // namespace drel::sync
