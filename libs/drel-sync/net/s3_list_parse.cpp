#include "drel-sync/net/s3_list_parse.h"

#include <map>
#include <set>

#include "drel-sync/net/text_fields.h"
#include "drel-sync/net/xml_events.h"

namespace drel::sync {
namespace {

using Fields = std::map<std::string, std::string>;

std::expected<std::uint64_t, std::string> read_u64(std::string_view text, std::string_view field) {
  auto value = parse_plain_u64(trim_xml_space(text));
  if (!value) return std::unexpected("invalid value for `" + std::string(field) + "`: not an unsigned integer");
  return *value;
}

// `names` pairs the lower-cased element name with its name as S3 writes it.
std::expected<void, std::string> require(const Fields& f,
                                         std::initializer_list<std::pair<const char*, const char*>> names,
                                         std::string_view in) {
  for (const auto& [lower, shown] : names) {
    if (!f.contains(lower)) return std::unexpected("missing field `" + std::string(shown) + "` in " + std::string(in));
  }
  return {};
}

}  // namespace

std::expected<S3ListPage, std::string> parse_s3_list_page(std::string_view document) {
  auto events = read_xml_events(document);
  if (!events) return std::unexpected(events.error());

  S3ListPage page;
  // Names of the open elements, and the leaf fields gathered for the open record (a direct
  // child of the root, or a Contents child such as Owner).
  std::vector<std::string> stack;
  std::set<std::string> root_fields_seen;
  Fields record, owner;
  std::string text;
  bool saw_root = false;

  for (const auto& ev : *events) {
    switch (ev.kind) {
      case XmlEvent::Kind::Start:
        if (stack.empty()) {
          if (saw_root) return std::unexpected(std::string("more than one root element"));
          // Anything else answered with 2xx (a captive portal's page, an error document) is
          // no listing: reading it as an empty one would make the store look empty.
          if (ev.name != "listbucketresult")
            return std::unexpected(std::string("root element is not `ListBucketResult`"));
          saw_root = true;
        }
        stack.push_back(ev.name);
        text.clear();
        if (stack.size() == 2 && (ev.name == "contents" || ev.name == "commonprefixes")) record.clear();
        if (stack.size() == 3 && stack[1] == "contents" && ev.name == "owner") {
          if (record.contains("owner")) return std::unexpected(std::string("duplicate field `Owner`"));
          owner.clear();
        }
        break;
      case XmlEvent::Kind::Text: text += ev.text; break;
      case XmlEvent::Kind::End: {
        const std::string name = stack.back();
        const std::size_t depth = stack.size();
        stack.pop_back();
        if (depth == 4 && stack[1] == "contents" && stack[2] == "owner") {
          if (!owner.emplace(name, text).second && (name == "id" || name == "displayname")) {
            return std::unexpected("duplicate field `" + name + "` in Owner");
          }
        } else if (depth == 3 && (stack[1] == "contents" || stack[1] == "commonprefixes")) {
          if (stack[1] == "contents" && name == "owner") {
            if (!owner.contains("id") || !owner.contains("displayname")) {
              return std::unexpected(std::string("missing field `") + (owner.contains("id") ? "DisplayName" : "ID") +
                                     "` in Owner");
            }
            record["owner"] = "";
          } else if (!record.emplace(name, text).second &&
                     (name == "key" || name == "lastmodified" || name == "etag" || name == "size" || name == "prefix" ||
                      name == "storageclass")) {
            return std::unexpected("duplicate field `" + name + "`");
          }
        } else if (depth == 2) {
          if (name == "contents") {
            if (auto ok = require(
                    record, {{"key", "Key"}, {"lastmodified", "LastModified"}, {"etag", "ETag"}, {"size", "Size"}},
                    "Contents");
                !ok) {
              return std::unexpected(ok.error());
            }
            auto size = read_u64(record["size"], "Size");
            if (!size) return std::unexpected(size.error());
            page.contents.push_back({record["key"], std::string(trim_xml_space(record["lastmodified"])), *size});
          } else if (name == "commonprefixes") {
            if (auto ok = require(record, {{"prefix", "Prefix"}}, "CommonPrefixes"); !ok)
              return std::unexpected(ok.error());
          } else {
            if ((name == "nextcontinuationtoken" || name == "maxkeys" || name == "startafter" ||
                 name == "istruncated") &&
                !root_fields_seen.insert(name).second) {
              return std::unexpected("duplicate field `" + name + "`");
            }
            if (name == "nextcontinuationtoken") page.next_continuation_token = text;
            if (name == "maxkeys") {
              if (auto v = read_u64(text, "MaxKeys"); !v) return std::unexpected(v.error());
            }
            if (name == "istruncated") {
              page.is_truncated = equal_ignoring_ascii_case(trim_xml_space(text), "true");
            }
          }
        }
        text.clear();
        break;
      }
    }
  }
  if (!saw_root) return std::unexpected(std::string("no root element"));
  return page;
}

}  // namespace drel::sync
