#pragma once
// The bound of one listing: a server that keeps naming more objects, more pages or more folders
// must not hold a round or a command (and its memory) for ever. Each backend counts what its
// listing gathers and every request it sends here, and fails with its own malformed-reply error
// (never a passing fault, which would only be tried again) once a limit is passed.
#include <cstdint>
#include <string_view>

namespace drel::sync {

struct ListingLimits {
  // Far above a library of 100,000 files with their history.
  std::uint64_t max_objects = 4'000'000;
  std::uint64_t max_key_bytes = 268'435'456;
  // A WebDAV walk: folders it lists, and how far below the folder it starts from.
  std::uint64_t max_folders = 100'000;
  std::uint32_t max_depth = 8;  // the store's own keys are at most 4 deep
  // Pages in a row that name no object: a server handing out fresh cursors with nothing behind
  // them (S3 and vendor pages; a WebDAV walk, which has no cursor, sets this aside).
  std::uint32_t max_empty_pages = 100;
  // Requests of one listing, whatever they bring.
  std::uint64_t max_requests = 100'000;
};

inline constexpr ListingLimits kListingLimits{};

// Which limit a listing passed.
enum class ListingOverflow { None, Objects, KeyText, Folders, Depth, EmptyPages, Requests };

// The detail a backend puts into its malformed-reply error.
std::string_view listing_overflow_text(ListingOverflow overflow);

class ListingBound {
 public:
  explicit ListingBound(const ListingLimits& limits = kListingLimits) : limits_(limits) {}

  // One object read from a reply, kept or not.
  ListingOverflow add_object(std::string_view key);
  // Text the listing keeps besides object keys (cursors, folder names).
  ListingOverflow add_key_text(std::string_view text);
  // A folder the walk is going to list, `depth` levels below the one it started from.
  ListingOverflow add_folder(std::string_view key, std::uint32_t depth);
  // The listing is about to send a request: the page before it, if any, is complete.
  ListingOverflow add_request();

 private:
  ListingLimits limits_;
  std::uint64_t objects_ = 0;
  std::uint64_t key_bytes_ = 0;
  std::uint64_t folders_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t objects_before_page_ = 0;
  std::uint32_t empty_pages_ = 0;  // in a row
};

}  // namespace drel::sync
