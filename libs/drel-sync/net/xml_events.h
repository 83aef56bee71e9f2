#pragma once
// A small pull-style view of an XML document over expat: start tags, end tags and text, in
// document order, handed over one at a time as the parser meets them. No DTD loading, no
// external entities, no network. Nothing here holds the document's events: what a reply costs
// to read is what its reader keeps, plus a parser bounded in depth and in memory.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace drel::sync {

// Elements nest at most this deep (the root is at depth 1); a deeper one makes the document
// unreadable, so no reply can make the reader keep a long chain of open elements.
inline constexpr std::size_t kMaxXmlDepth = 32;
// What the parser itself may hold at once: its open tags, every distinct name and prefix it
// has met, and an unfinished token. An ordinary reply needs a few hundred KiB; a document of
// countless distinct names, or one huge tag, is refused instead of held.
inline constexpr std::size_t kMaxXmlParserBytes = std::size_t{8} * 1024 * 1024;

struct XmlEvent {
  enum class Kind { Start, End, Text };
  Kind kind = Kind::Text;
  std::string name;    // Start and End: the local name (any "prefix:" dropped), lower-cased
  std::string text;    // Text: character data with entities resolved, not trimmed
  bool cdata = false;  // Text that came from a CDATA section
};

// Events before a fault in the document are handed over too; the result then is the
// reader's description of the fault.
using XmlEventVisitor = std::function<void(XmlEvent&&)>;
// Whether the visitor reads the text of an element (its local lower-cased name) while it is
// the innermost open one. Text of other elements is skipped as it is parsed, never gathered;
// empty: all text is read.
using XmlTextWanted = std::function<bool(std::string_view element)>;

// The most the reading held at once besides what the visitor keeps: for tests that show a
// large reply costs no more to read than a small one.
struct XmlReadCost {
  std::size_t parser_bytes = 0;  // the parser's own blocks
  std::size_t text_bytes = 0;    // a text run gathered before it is handed over
};

std::expected<void, std::string> visit_xml_events(std::string_view document, const XmlEventVisitor& visit,
                                                  const XmlTextWanted& wanted = {}, XmlReadCost* cost = nullptr);

// ASCII white space trimmed at both ends.
std::string_view trim_xml_space(std::string_view text);

}  // namespace drel::sync
