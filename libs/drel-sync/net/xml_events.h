#pragma once
// A small pull-style view of an XML document over expat: start tags, end tags and text, in
// document order. No DTD loading, no external entities, no network.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace drel::sync {

struct XmlEvent {
  enum class Kind { Start, End, Text };
  Kind kind = Kind::Text;
  std::string name;    // Start and End: the local name (any "prefix:" dropped), lower-cased
  std::string text;    // Text: character data with entities resolved, not trimmed
  bool cdata = false;  // Text that came from a CDATA section
};

// Every event of the document, or the reader's description of what is wrong with it.
std::expected<std::vector<XmlEvent>, std::string> read_xml_events(std::string_view document);

// The same events handed over one at a time as the parser meets them, so that a long document
// (a listing of many objects) is never held as a list of events. Events before a fault in
// the document are handed over too; the result then is the reader's description of it.
using XmlEventVisitor = std::function<void(XmlEvent&&)>;
std::expected<void, std::string> visit_xml_events(std::string_view document, const XmlEventVisitor& visit);

// ASCII white space trimmed at both ends.
std::string_view trim_xml_space(std::string_view text);

}  // namespace drel::sync
