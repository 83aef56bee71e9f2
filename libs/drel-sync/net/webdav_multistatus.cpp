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

StorageResult<Multistatus> parse_multistatus(std::string_view document, std::string_view base_path) {
  // The events are taken as the parser meets them: a listing of many objects is never held as
  // a list of events. A fault in the document counts before anything read from it, and
  // warnings are written only for a document that reads.
  Multistatus result;
  std::vector<std::string> stack;
  std::optional<DavResponse> open;
  std::string href;
  bool saw_root = false;
  bool not_multistatus = false;
  std::vector<std::string> unsafe_hrefs;
  auto take = [&](XmlEvent&& ev) {
    if (not_multistatus) return;
    if (ev.kind == XmlEvent::Kind::Start) {
      // A 2xx reply that is no multistatus (a captive portal's page) must not read as an
      // empty folder.
      if (!saw_root && ev.name != "multistatus") {
        not_multistatus = true;
        return;
      }
      saw_root = true;
      stack.push_back(ev.name);
      if (ev.name == "response") {
        open = DavResponse{};
        href.clear();
      } else if (ev.name == "collection" && open) {
        open->collection = true;
      }
      return;
    }
    if (ev.kind == XmlEvent::Kind::Text) {
      if (!open || stack.empty() || ev.cdata) return;
      std::string_view text = trim_xml_space(ev.text);
      const std::string& inner = stack.back();
      if (inner == "href") {
        href += text;
      } else if (inner == "getcontentlength") {
        open->size = parse_plain_u64(text).value_or(0);
      } else if (inner == "getlastmodified") {
        open->modified = parse_http_date(text);
      }
      return;
    }
    // End tag.
    const std::string name = stack.empty() ? std::string() : stack.back();
    if (!stack.empty()) stack.pop_back();
    if (name != "response" || !open) return;
    DavResponse response = std::move(*open);
    open.reset();
    ++result.closed;
    std::string p(strip_slashes(percent_decode_lossy(path_after_origin(trim_xml_space(href)))));
    if (!base_path.empty()) {
      if (p == base_path) {
        p.clear();
      } else if (p.size() > base_path.size() && p.starts_with(base_path) && p[base_path.size()] == '/') {
        p = p.substr(base_path.size() + 1);
      } else {
        ++result.outside;
        return;
      }
    }
    if (!p.empty() && !is_safe_key(p)) {
      unsafe_hrefs.push_back(href);
      return;
    }
    response.key = std::move(p);
    if (href.ends_with('/')) response.collection = true;
    result.responses.push_back(std::move(response));
  };
  auto read = visit_xml_events(document, take);
  if (!read)
    return std::unexpected(StorageError::fatal(std::string(net_text::kPropfindParseFailedPrefix) + read.error()));
  if (not_multistatus) {
    return std::unexpected(StorageError::fatal(std::string(net_text::kPropfindParseFailedPrefix) +
                                               std::string(net_text::kPropfindNotMultistatus)));
  }
  if (!saw_root)
    return std::unexpected(StorageError::fatal(std::string(net_text::kPropfindParseFailedPrefix) +
                                               std::string(net_text::kPropfindNoRoot)));
  for (const std::string& unsafe : unsafe_hrefs)
    write_sync_warning(std::string(net_text::kLogUnsafeHrefPrefix) + quoted_for_log(unsafe));
  return result;
}

std::optional<StorageQuota> parse_quota_reply(std::string_view document) {
  auto events = read_xml_events(document);
  if (!events) return std::nullopt;
  std::string current;
  std::optional<std::string> used, available;
  for (const auto& ev : *events) {
    if (ev.kind == XmlEvent::Kind::Start) {
      current = ev.name;
    } else if (ev.kind == XmlEvent::Kind::End) {
      current.clear();
    } else if (current == "quota-used-bytes" && !used) {
      used = std::string(trim_xml_space(ev.text));
    } else if (current == "quota-available-bytes" && !available) {
      available = std::string(trim_xml_space(ev.text));
    }
  }
  if (!used) return std::nullopt;
  auto used_value = parse_plain_u64(*used);
  if (!used_value) return std::nullopt;
  StorageQuota quota;
  quota.used = *used_value;
  if (available) quota.available = parse_plain_u64(*available);
  return quota;
}

}  // namespace drel::sync
