#pragma once
// The paths a device leaves out of its sync beyond those never synced anywhere: the service's
// own folders and files inside the user folder, and the folders of content kinds switched off.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace drel::sync {

// Whether a name at the top of the user folder belongs to a family of the device's own names
// (numbered copies, temporaries), each told by its exact form.
using TopNameTest = bool (*)(std::string_view name);

struct ExcludedPaths {
  // A path equal to one of these or below it ("themes" covers "themes/a" but not "themes2/a").
  std::vector<std::string> prefixes;
  // A path whose first segment passes this test, with everything below it.
  TopNameTest top_names = nullptr;

  ExcludedPaths() = default;
  ExcludedPaths(std::initializer_list<std::string> prefix_list) : prefixes(prefix_list) {}
  explicit ExcludedPaths(std::vector<std::string> prefix_list, TopNameTest top_name_test = nullptr)
      : prefixes(std::move(prefix_list)), top_names(top_name_test) {}

  bool covers(std::string_view path) const;
  bool operator==(const ExcludedPaths&) const = default;
};

}  // namespace drel::sync
