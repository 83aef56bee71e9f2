#include "drel-sync/net/xml_events.h"

#include <expat.h>

#include <memory>

namespace drel::sync {
namespace {

struct Collector {
  const XmlEventVisitor& visit;
  std::string pending;
  bool pending_cdata = false;
  bool in_cdata = false;

  void flush() {
    if (pending.empty()) return;
    visit({XmlEvent::Kind::Text, {}, std::move(pending), pending_cdata});
    pending.clear();
  }
};

std::string local_lower_name(const XML_Char* qualified) {
  std::string_view name(qualified);
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char**) {
  auto* c = static_cast<Collector*>(user);
  c->flush();
  c->visit({XmlEvent::Kind::Start, local_lower_name(name), {}, false});
}

void XMLCALL on_end(void* user, const XML_Char* name) {
  auto* c = static_cast<Collector*>(user);
  c->flush();
  c->visit({XmlEvent::Kind::End, local_lower_name(name), {}, false});
}

void XMLCALL on_text(void* user, const XML_Char* text, int len) {
  auto* c = static_cast<Collector*>(user);
  if (c->in_cdata != c->pending_cdata) c->flush();
  c->pending_cdata = c->in_cdata;
  c->pending.append(text, static_cast<std::size_t>(len));
}

void XMLCALL on_cdata_start(void* user) {
  auto* c = static_cast<Collector*>(user);
  c->flush();
  c->in_cdata = true;
}

void XMLCALL on_cdata_end(void* user) {
  auto* c = static_cast<Collector*>(user);
  c->flush();
  c->in_cdata = false;
}

// Comments and processing instructions end a text run but produce nothing.
void XMLCALL on_comment(void* user, const XML_Char*) { static_cast<Collector*>(user)->flush(); }
void XMLCALL on_pi(void* user, const XML_Char*, const XML_Char*) { static_cast<Collector*>(user)->flush(); }

constexpr std::size_t kPiece = 64 * 1024;

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::expected<std::vector<XmlEvent>, std::string> read_xml_events(std::string_view document) {
  std::vector<XmlEvent> events;
  auto read = visit_xml_events(document, [&](XmlEvent&& event) { events.push_back(std::move(event)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return events;
}

std::expected<void, std::string> visit_xml_events(std::string_view document, const XmlEventVisitor& visit) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter> parser(XML_ParserCreate(nullptr));
  if (!parser) return std::unexpected(std::string("out of memory"));
  Collector collector{visit};
  XML_SetUserData(parser.get(), &collector);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetCdataSectionHandler(parser.get(), on_cdata_start, on_cdata_end);
  XML_SetCommentHandler(parser.get(), on_comment);
  XML_SetProcessingInstructionHandler(parser.get(), on_pi);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  std::string_view rest = document;
  do {
    // Small pieces: the parser then keeps only an unfinished tail, never a copy of the document.
    const std::size_t chunk = std::min<std::size_t>(rest.size(), kPiece);
    const bool last = chunk == rest.size();
    if (XML_Parse(parser.get(), rest.data(), static_cast<int>(chunk), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      return std::unexpected(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                             std::to_string(XML_GetCurrentLineNumber(parser.get())) + " column " +
                             std::to_string(XML_GetCurrentColumnNumber(parser.get())));
    }
    rest.remove_prefix(chunk);
  } while (!rest.empty());
  collector.flush();
  return {};
}

std::string_view trim_xml_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace drel::sync
