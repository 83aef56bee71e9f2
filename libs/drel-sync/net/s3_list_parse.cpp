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

// The fields S3 writes at most once in a record (Contents, CommonPrefixes) and in the page: a
// second one makes the reply malformed. Other fields may repeat.
bool is_single_record_field(std::string_view name) {
  return name == "key" || name == "lastmodified" || name == "etag" || name == "size" || name == "prefix" ||
         name == "storageclass";
}

// The fields whose text the page uses; the text of any other element is skipped unread.
bool text_is_read(std::string_view name) {
  return name == "key" || name == "lastmodified" || name == "size" || name == "nextcontinuationtoken" ||
         name == "maxkeys" || name == "istruncated";
}

bool is_single_page_field(std::string_view name) {
  return name == "nextcontinuationtoken" || name == "maxkeys" || name == "startafter" || name == "istruncated";
}

using Step = std::expected<void, std::string>;

// Builds the page from the document's events in their order, keeping no more than the page's
// objects and the open record; the first fault ends the reading. A fault of the document
// itself still counts before it, so the rest is parsed but not read.
class S3PageReader {
 public:
  void take(const XmlEvent& ev) {
    if (fault_) return;
    Step taken;
    switch (ev.kind) {
      case XmlEvent::Kind::Start: taken = start(ev.name); break;
      case XmlEvent::Kind::Text: text_ += ev.text; break;
      case XmlEvent::Kind::End: taken = end(); break;
    }
    if (!taken) fault_ = std::move(taken.error());
  }

  bool reads_text_of(std::string_view name) const { return !fault_ && text_is_read(name); }

  std::expected<S3ListPage, std::string> finish() && {
    if (fault_) return std::unexpected(std::move(*fault_));
    if (!saw_root_) return std::unexpected(std::string("no root element"));
    return std::move(page_);
  }

 private:
  Step start(const std::string& name) {
    if (stack_.empty()) {
      if (saw_root_) return std::unexpected(std::string("more than one root element"));
      // Anything else answered with 2xx (a captive portal's page, an error document) is
      // no listing: reading it as an empty one would make the store look empty.
      if (name != "listbucketresult") return std::unexpected(std::string("root element is not `ListBucketResult`"));
      saw_root_ = true;
    }
    stack_.push_back(name);
    text_.clear();
    if (stack_.size() == 2 && (name == "contents" || name == "commonprefixes")) record_.clear();
    if (stack_.size() == 3 && stack_[1] == "contents" && name == "owner") {
      if (record_.contains("owner")) return std::unexpected(std::string("duplicate field `Owner`"));
      owner_.clear();
    }
    return {};
  }

  Step end() {
    const std::string name = stack_.back();
    const std::size_t depth = stack_.size();
    stack_.pop_back();
    Step ended;
    if (depth == 4 && stack_[1] == "contents" && stack_[2] == "owner") {
      ended = end_owner_field(name);
    } else if (depth == 3 && (stack_[1] == "contents" || stack_[1] == "commonprefixes")) {
      ended = end_record_field(name);
    } else if (depth == 2) {
      ended = end_page_child(name);
    }
    text_.clear();
    return ended;
  }

  // Only the fields that are checked are kept: a record of countless other elements costs nothing.
  Step end_owner_field(const std::string& name) {
    if (name != "id" && name != "displayname") return {};
    if (!owner_.emplace(name, text_).second) return std::unexpected("duplicate field `" + name + "` in Owner");
    return {};
  }

  Step end_record_field(const std::string& name) {
    if (stack_[1] == "contents" && name == "owner") return end_owner();
    if (!is_single_record_field(name)) return {};
    if (!record_.emplace(name, text_).second) return std::unexpected("duplicate field `" + name + "`");
    return {};
  }

  Step end_owner() {
    if (!owner_.contains("id") || !owner_.contains("displayname")) {
      return std::unexpected(std::string("missing field `") + (owner_.contains("id") ? "DisplayName" : "ID") +
                             "` in Owner");
    }
    record_["owner"] = "";
    return {};
  }

  Step end_page_child(const std::string& name) {
    if (name == "contents") return end_contents();
    if (name == "commonprefixes") return require(record_, {{"prefix", "Prefix"}}, "CommonPrefixes");
    return end_page_field(name);
  }

  Step end_contents() {
    if (auto ok =
            require(record_, {{"key", "Key"}, {"lastmodified", "LastModified"}, {"etag", "ETag"}, {"size", "Size"}},
                    "Contents");
        !ok) {
      return ok;
    }
    auto size = read_u64(record_["size"], "Size");
    if (!size) return std::unexpected(size.error());
    page_.contents.push_back({record_["key"], std::string(trim_xml_space(record_["lastmodified"])), *size});
    return {};
  }

  Step end_page_field(const std::string& name) {
    if (is_single_page_field(name) && !page_fields_seen_.insert(name).second) {
      return std::unexpected("duplicate field `" + name + "`");
    }
    if (name == "nextcontinuationtoken") page_.next_continuation_token = text_;
    if (name == "maxkeys") {
      if (auto max_keys = read_u64(text_, "MaxKeys"); !max_keys) return std::unexpected(max_keys.error());
    }
    if (name == "istruncated") page_.is_truncated = equal_ignoring_ascii_case(trim_xml_space(text_), "true");
    return {};
  }

  S3ListPage page_;
  std::optional<std::string> fault_;
  // Names of the open elements (no deeper than the XML reader allows), and the fields
  // gathered for the open record (a direct child of the root, or a Contents child such as Owner).
  std::vector<std::string> stack_;
  std::set<std::string> page_fields_seen_;
  Fields record_, owner_;
  std::string text_;  // of the open element
  bool saw_root_ = false;
};

}  // namespace

std::expected<S3ListPage, std::string> parse_s3_list_page(std::string_view document) {
  S3PageReader reader;
  auto read = visit_xml_events(
      document, [&reader](XmlEvent&& ev) { reader.take(ev); },
      [&reader](std::string_view name) { return reader.reads_text_of(name); });
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(reader).finish();
}

}  // namespace drel::sync
