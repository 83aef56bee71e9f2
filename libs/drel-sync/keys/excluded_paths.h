#pragma once
// The paths a device leaves out of its sync beyond those never synced anywhere: the service's
// own folders and files inside the user folder, and the folders of content kinds switched off.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace drel::sync {

struct ExcludedPaths {
  // A path equal to one of these or below it ("themes" covers "themes/a" but not "themes2/a").
  std::vector<std::string> prefixes;
  // A path that begins with one of these: a family of numbered or temporary names
  // ("secrets.bin.bad." covers "secrets.bin.bad.3").
  std::vector<std::string> beginnings;

  ExcludedPaths() = default;
  ExcludedPaths(std::initializer_list<std::string> prefix_list) : prefixes(prefix_list) {}
  explicit ExcludedPaths(std::vector<std::string> prefix_list, std::vector<std::string> beginning_list = {})
      : prefixes(std::move(prefix_list)), beginnings(std::move(beginning_list)) {}

  bool covers(std::string_view path) const;
  bool operator==(const ExcludedPaths&) const = default;
};

}  // namespace drel::sync
