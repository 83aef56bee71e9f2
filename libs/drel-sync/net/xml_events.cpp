/*
 * Turns an XML document into start, text and end events, handed to a visitor while Expat is still
 * parsing. The document goes in piece by piece, Expat's callbacks gather text in a shared
 * collector, and each tag, comment or CDATA boundary first flushes that text so events keep
 * document order. Nesting depth and parser memory are both bounded, and crossing either bound ends
 * the read with an error that gives the position.
 */
#include "drel-sync/net/xml_events.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <memory>

#include "drel-sync/net/xml_parser_memory.h"

namespace drel::sync {
namespace {

// State shared by the Expat callbacks of one read. It refers to the caller's visitor and filter,
// so it must not outlive the call.
struct Collector {
  XML_Parser parser = nullptr;
  const XmlEventVisitor& visit;
  const XmlTextWanted& wanted;
  std::size_t depth = 0;  // open elements
  // Whether the text of the element open at each depth is read (index 0: outside the root).
  std::array<bool, kMaxXmlDepth + 1> reads_text{};
  bool too_deep = false;
  std::string pending;
  std::size_t pending_peak = 0;
  bool pending_cdata = false;
  bool in_cdata = false;

  // Hands over the gathered text as one event; with nothing gathered there is no event, so
  // visitors do not see empty text.
  void flush() {
    if (pending.empty()) return;
    pending_peak = std::max(pending_peak, pending.size());
    visit({XmlEvent::Kind::Text, {}, std::move(pending), pending_cdata});
    // A moved-from string has an unspecified value, so it is emptied before the next run is
    // appended.
    pending.clear();
  }
};

// Drops the prefix and lowers ASCII letters, so "D:GetContentLength" becomes "getcontentlength".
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
  if (c->too_deep) return;
  if (c->depth == kMaxXmlDepth) {
    // Stopping makes XML_Parse fail, but Expat may still deliver some callbacks afterwards; the
    // flag makes the handlers ignore them and later selects the error text.
    c->too_deep = true;
    XML_StopParser(c->parser, XML_FALSE);
    return;
  }
  c->flush();
  std::string local = local_lower_name(name);
  ++c->depth;
  // Without a filter all text is read. The slot is rewritten on each start tag, so a sibling at
  // the same depth does not inherit the previous answer.
  c->reads_text[c->depth] = !c->wanted || c->wanted(local);
  c->visit({XmlEvent::Kind::Start, std::move(local), {}, false});
}

void XMLCALL on_end(void* user, const XML_Char* name) {
  auto* c = static_cast<Collector*>(user);
  if (c->too_deep) return;
  c->flush();
  --c->depth;
  c->visit({XmlEvent::Kind::End, local_lower_name(name), {}, false});
}

// Expat may split one run of text over several calls, so pieces are joined in `pending` until
// something flushes them.
void XMLCALL on_text(void* user, const XML_Char* text, int len) {
  auto* c = static_cast<Collector*>(user);
  if (c->too_deep || !c->reads_text[c->depth]) return;
  if (c->in_cdata != c->pending_cdata) c->flush();
  c->pending_cdata = c->in_cdata;
  c->pending.append(text, static_cast<std::size_t>(len));
}

void XMLCALL on_cdata_start(void* user) {
  auto* c = static_cast<Collector*>(user);
  // Text before the section goes out while still marked as ordinary; the end handler likewise
  // flushes before the flag drops.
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

std::string where(XML_Parser parser) {
  return " at line " + std::to_string(XML_GetCurrentLineNumber(parser)) + " column " +
         std::to_string(XML_GetCurrentColumnNumber(parser));
}

std::string fault_of(XML_Parser parser, const Collector& collector, const XmlParserBudget& budget) {
  // Checked first because Expat itself would only report an aborted parse; in the same way a
  // refused allocation would read as plain lack of memory.
  if (collector.too_deep) return "element nested deeper than " + std::to_string(kMaxXmlDepth) + where(parser);
  if (budget.refused)
    return "document needs more than " + std::to_string(budget.limit) + " bytes to read" + where(parser);
  return std::string(XML_ErrorString(XML_GetErrorCode(parser))) + where(parser);
}

// Feeds the document in small pieces: the parser then keeps only an unfinished tail, never a
// copy of the document.
std::expected<void, std::string> parse_in_pieces(XML_Parser parser, std::string_view document,
                                                 const Collector& collector, const XmlParserBudget& budget) {
  std::string_view rest = document;
  // The body runs once even for an empty document, so Expat sees the final call and reports that
  // no element was found.
  do {
    const std::size_t chunk = std::min<std::size_t>(rest.size(), kPiece);
    // The last piece is marked final, which is what makes Expat report elements left open. A
    // document of 65537 bytes goes in as 65536 and then 1.
    const bool last = chunk == rest.size();
    if (XML_Parse(parser, rest.data(), static_cast<int>(chunk), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK)
      return std::unexpected(fault_of(parser, collector, budget));
    rest.remove_prefix(chunk);
  } while (!rest.empty());
  return {};
}

void set_handlers(XML_Parser parser, Collector& collector) {
  // The parser keeps this address, so the collector must stay in place until parsing ends.
  XML_SetUserData(parser, &collector);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetCdataSectionHandler(parser, on_cdata_start, on_cdata_end);
  XML_SetCommentHandler(parser, on_comment);
  XML_SetProcessingInstructionHandler(parser, on_pi);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

}  // namespace

// Events reach `visit` before the rest of the document is checked, so on an error the caller must
// discard what it gathered.
std::expected<void, std::string> visit_xml_events(std::string_view document, const XmlEventVisitor& visit,
                                                  const XmlTextWanted& wanted, XmlReadCost* cost) {
  XmlParserBudget budget{.limit = kMaxXmlParserBytes};
  // Declared before the parser, so it is in force when the parser allocates and is still there
  // when the parser is freed.
  const XmlParserBudgetScope scope(budget);
  struct ParserDeleter {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
  };
  // The null separator leaves namespace processing off: names arrive with their prefix, and
  // undeclared prefixes are no error.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter> parser(
      XML_ParserCreate_MM(nullptr, &budgeted_xml_memory(), nullptr));
  if (!parser) return std::unexpected(std::string("out of memory"));
  Collector collector{.parser = parser.get(), .visit = visit, .wanted = wanted};
  set_handlers(parser.get(), collector);
  auto parsed = parse_in_pieces(parser.get(), document, collector, budget);
  if (parsed) collector.flush();
  // Filled in after a failed parse as well, but left untouched when the parser could not be
  // created.
  if (cost != nullptr) *cost = {.parser_bytes = budget.peak, .text_bytes = collector.pending_peak};
  return parsed;
}

std::string_view trim_xml_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace drel::sync
