#include "drel-sync/net/webdav_multistatus.h"

#include <cstdio>

#include "drel-sync/keys/store_keys.h"
#include "drel-sync/net/percent_encoding.h"
#include "drel-sync/net/sync_warning.h"
#include "drel-sync/net/text_fields.h"
#include "drel-sync/net/texts.h"
#include "drel-sync/net/time_parse.h"
#include "drel-sync/net/webdav_url.h"
#include "drel-sync/net/xml_events.h"

namespace drel::sync {

std::string quoted_for_log(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

namespace {

// The key a response's decoded path names below the configured folder: empty for the folder
// itself, none for a path outside it.
std::optional<std::string> key_below(std::string path, std::string_view base_path) {
  if (base_path.empty()) return path;
  if (path == base_path) return std::string();
  if (path.size() > base_path.size() && path.starts_with(base_path) && path[base_path.size()] == '/') {
    return path.substr(base_path.size() + 1);
  }
  return std::nullopt;
}

StorageError unreadable(std::string_view why) {
  return StorageError::fatal(std::string(net_text::kPropfindParseFailedPrefix) + std::string(why));
}

// Gathers the responses of a multistatus from its events one at a time, as the parser meets
// them; the hrefs that map to unsafe keys are kept aside for the warnings.
class MultistatusReader {
 public:
  explicit MultistatusReader(std::string_view base_path) : base_path_(base_path) {}

  void take(const XmlEvent& ev) {
    if (not_multistatus_) return;
    switch (ev.kind) {
      case XmlEvent::Kind::Start: open_element(ev.name); break;
      case XmlEvent::Kind::Text: take_text(ev); break;
      case XmlEvent::Kind::End: close_element(); break;
    }
  }

  // What makes a well-formed document no listing, if anything.
  std::optional<std::string_view> fault() const {
    if (not_multistatus_) return net_text::kPropfindNotMultistatus;
    if (!saw_root_) return net_text::kPropfindNoRoot;
    return std::nullopt;
  }

  // Text of anything but the fields of a response is skipped unread.
  bool reads_text_of(std::string_view name) const {
    return !not_multistatus_ && (name == "href" || name == "getcontentlength" || name == "getlastmodified");
  }

  const std::vector<std::string>& unsafe_hrefs() const { return unsafe_hrefs_; }
  Multistatus take_result() { return std::move(result_); }

 private:
  void open_element(const std::string& name) {
    // A 2xx reply that is no multistatus (a captive portal's page) must not read as an
    // empty folder.
    if (!saw_root_ && name != "multistatus") {
      not_multistatus_ = true;
      return;
    }
    saw_root_ = true;
    stack_.push_back(name);
    if (name == "response") {
      open_ = DavResponse{};
      href_.clear();
    } else if (name == "collection" && open_) {
      open_->collection = true;
    }
  }

  void take_text(const XmlEvent& ev) {
    if (!open_ || stack_.empty() || ev.cdata) return;
    std::string_view text = trim_xml_space(ev.text);
    const std::string& inner = stack_.back();
    if (inner == "href") {
      href_ += text;
    } else if (inner == "getcontentlength") {
      open_->size = parse_plain_u64(text).value_or(0);
    } else if (inner == "getlastmodified") {
      open_->modified = parse_http_date(text);
    }
  }

  void close_element() {
    const std::string name = stack_.empty() ? std::string() : stack_.back();
    if (!stack_.empty()) stack_.pop_back();
    if (name != "response" || !open_) return;
    DavResponse response = std::move(*open_);
    open_.reset();
    ++result_.closed;
    auto key = key_below(std::string(strip_slashes(percent_decode_lossy(path_after_origin(trim_xml_space(href_))))),
                         base_path_);
    if (!key) {
      ++result_.outside;
      return;
    }
    if (!key->empty() && !is_safe_key(*key)) {
      unsafe_hrefs_.push_back(href_);
      return;
    }
    response.key = std::move(*key);
    if (href_.ends_with('/')) response.collection = true;
    result_.responses.push_back(std::move(response));
  }

  std::string_view base_path_;
  Multistatus result_;
  std::vector<std::string> stack_;  // names of the open elements, no deeper than the XML reader allows
  std::optional<DavResponse> open_;
  std::string href_;  // of the open response
  bool saw_root_ = false;
  bool not_multistatus_ = false;
  std::vector<std::string> unsafe_hrefs_;
};

}  // namespace

StorageResult<Multistatus> parse_multistatus(std::string_view document, std::string_view base_path) {
  // The events are taken as the parser meets them: a listing of many objects is never held as
  // a list of events. A fault in the document counts before anything read from it, and
  // warnings are written only for a document that reads.
  MultistatusReader reader(base_path);
  auto read = visit_xml_events(
      document, [&reader](XmlEvent&& ev) { reader.take(ev); },
      [&reader](std::string_view name) { return reader.reads_text_of(name); });
  if (!read) return std::unexpected(unreadable(read.error()));
  if (auto fault = reader.fault()) return std::unexpected(unreadable(*fault));
  for (const std::string& unsafe : reader.unsafe_hrefs())
    write_sync_warning(std::string(net_text::kLogUnsafeHrefPrefix) + quoted_for_log(unsafe));
  return reader.take_result();
}

std::optional<StorageQuota> parse_quota_reply(std::string_view document) {
  // Each start tag names the current element, each end tag clears it; the first text met
  // under each of the two figures counts.
  std::string current;
  std::optional<std::string> used, available;
  auto take = [&](XmlEvent&& ev) {
    if (ev.kind == XmlEvent::Kind::Start) {
      current = std::move(ev.name);
    } else if (ev.kind == XmlEvent::Kind::End) {
      current.clear();
    } else if (current == "quota-used-bytes" && !used) {
      used = std::string(trim_xml_space(ev.text));
    } else if (current == "quota-available-bytes" && !available) {
      available = std::string(trim_xml_space(ev.text));
    }
  };
  auto figure = [](std::string_view name) { return name == "quota-used-bytes" || name == "quota-available-bytes"; };
  if (!visit_xml_events(document, take, figure)) return std::nullopt;
  if (!used) return std::nullopt;
  auto used_value = parse_plain_u64(*used);
  if (!used_value) return std::nullopt;
  StorageQuota quota;
  quota.used = *used_value;
  if (available) quota.available = parse_plain_u64(*available);
  return quota;
}

}  // namespace drel::sync
