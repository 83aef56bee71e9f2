/*
 * Exercises the XML walk by flattening events into short strings or counters and comparing them
 * with what a small document should give. The early tests fix order, naming, text runs and faults.
 * The later ones build large documents in memory and read the cost record, to show that reading is
 * bounded in depth, in parser memory and in gathered text.
 */
#include "drel-sync/net/xml_events.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// Writes an event as a mark and its payload: "<" start, ">" end, "T:" plain text, "C:" text from a
// CDATA section. A whole walk can then be compared as one list of strings.
std::string describe(const XmlEvent& e) {
  switch (e.kind) {
    case XmlEvent::Kind::Start: return "<" + e.name;
    case XmlEvent::Kind::End: return ">" + e.name;
    case XmlEvent::Kind::Text: return (e.cdata ? "C:" : "T:") + e.text;
  }
  return "?";
}

TEST(XmlEvents, HandsOverTheEventsOneAtATimeInDocumentOrder) {
  const std::string doc =
      R"(<?xml version="1.0"?><D:Multi xmlns:D="DAV:">a&amp;b<!-- c -->d<![CDATA[<x>]]><D:HREF>/k</D:HREF></D:Multi>)";
  std::vector<std::string> seen;
  ASSERT_TRUE(visit_xml_events(doc, [&](XmlEvent&& e) { seen.push_back(describe(e)); }));
  const std::vector<std::string> expected = {"<multi", "T:a&b", "T:d", "C:<x>", "<href", "T:/k", ">href", ">multi"};
  EXPECT_EQ(seen, expected);
}

TEST(XmlEvents, AFaultEndsTheWalkWithTheReadersDescription) {
  std::vector<std::string> seen;
  // The wrong end tag faults while "text" is still being gathered, so that run is never handed
  // over.
  auto read = visit_xml_events("<a><b>text</c>", [&](XmlEvent&& e) { seen.push_back(describe(e)); });
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"<a", "<b"}));  // text waits for the tag that ends it
}

TEST(XmlEvents, ALongDocumentReadsAsOneWholeEvenAcrossItsPieces) {
  std::string wide;
  // Three-byte characters make it likely that a piece boundary falls inside one; a reader that
  // broke there would change the text.
  for (int i = 0; i < 100000; ++i) wide += "\xE4\xB8\xAD";  // 300 KB of a three-byte character
  std::string doc = "<m>";
  for (int i = 0; i < 5000; ++i) doc += "<r><h>/k" + std::to_string(i) + "</h></r>";
  doc += "<w>" + wide + "&amp;</w></m>";
  int hrefs = 0;
  std::string last_text;
  ASSERT_TRUE(visit_xml_events(doc, [&](XmlEvent&& e) {
    if (e.kind == XmlEvent::Kind::Start && e.name == "h") ++hrefs;
    // Each text replaces the one before. Had the wide run come in two events, just its tail would
    // be left here and the comparison with the whole would fail.
    if (e.kind == XmlEvent::Kind::Text) last_text = std::move(e.text);
  }));
  EXPECT_EQ(hrefs, 5000);
  EXPECT_EQ(last_text, wide + "&");
}

// Wraps `inner` in `depth` elements: nested(2, "x") gives <e><e>x</e></e>.
std::string nested(std::size_t depth, const std::string& inner = "") {
  std::string doc;
  for (std::size_t i = 0; i < depth; ++i) doc += "<e>";
  doc += inner;
  for (std::size_t i = 0; i < depth; ++i) doc += "</e>";
  return doc;
}

TEST(XmlEvents, ElementsNestThirtyTwoDeepAndNoDeeper) {
  std::size_t starts = 0;
  auto count = [&](XmlEvent&& e) { starts += e.kind == XmlEvent::Kind::Start ? 1 : 0; };
  EXPECT_TRUE(visit_xml_events(nested(32), count));
  EXPECT_EQ(starts, 32u);
  // Both depths must fail at the same place. The 33rd tag is the first one too deep, and 33 tags
  // of three bytes make column 99, whatever follows.
  for (std::size_t depth : {33, 10000}) {
    starts = 0;
    auto read = visit_xml_events(nested(depth), count);
    ASSERT_FALSE(read) << depth;
    EXPECT_EQ(read.error(), "element nested deeper than 32 at line 1 column 99") << depth;
    EXPECT_EQ(starts, 32u) << depth;  // the reading stops at the element too deep
  }
}

// However many elements a document holds, reading it holds no more than reading a short one.
TEST(XmlEvents, AReplyOfCountlessElementsCostsNoMoreToReadThanAShortOne) {
  // Reads a root with `elements` empty children and returns the cost. The checks inside are EXPECT
  // because ASSERT returns without a value, which a lambda returning a cost cannot do.
  auto cost_of = [](std::size_t elements) {
    std::string doc = "<r>";
    for (std::size_t i = 0; i < elements; ++i) doc += "<Contents/>";
    doc += "</r>";
    std::size_t events = 0;
    XmlReadCost cost;
    EXPECT_TRUE(visit_xml_events(
        doc, [&](XmlEvent&&) { ++events; }, {}, &cost));
    // An empty element still gives a start and an end, and the root adds two: 40000 children make
    // 80002 events.
    EXPECT_EQ(events, 2 * elements + 2);
    return cost;
  };
  const XmlReadCost shorter = cost_of(40000);  // 440 KB, already read in several pieces
  const XmlReadCost large = cost_of(400000);   // 4.4 MB
  // Ten times the elements may add at most 16 KiB, so the parser's memory cannot be growing with
  // the element count.
  EXPECT_LE(large.parser_bytes, shorter.parser_bytes + 16 * 1024);
  EXPECT_LT(large.parser_bytes, std::size_t{512} * 1024);
  EXPECT_EQ(large.text_bytes, 0u);
}

// The parser keeps every distinct name it meets: a document of countless names is refused
// once they would take more than the parser may hold.
TEST(XmlEvents, ADocumentOfCountlessDistinctNamesIsRefused) {
  std::string doc = "<r>";
  // 8388608 bytes shared by 400000 names leave about 21 bytes for each, too few for a name and
  // what the parser records with it.
  for (int i = 0; i < 400000; ++i) doc += "<n" + std::to_string(i) + "/>";
  doc += "</r>";
  XmlReadCost cost;
  auto read = visit_xml_events(
      doc, [](XmlEvent&&) {}, {}, &cost);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("document needs more than 8388608 bytes to read at line 1 column "))
      << read.error();
  EXPECT_LE(cost.parser_bytes, kMaxXmlParserBytes);
}

// Text of an element the reader does not read is skipped, never gathered.
TEST(XmlEvents, TextOnlyOfTheElementsAskedForIsGathered) {
  const std::string wide(2'000'000, 'w');
  // The second "key" sits inside a skipped element. Its text is still read, because the innermost
  // open element decides, and the wide text after it belongs to "skip" again.
  const std::string doc = "<r><skip>" + wide + "</skip><key> k </key><skip><key>in</key>" + wide + "</skip></r>";
  std::vector<std::string> texts;
  XmlReadCost cost;
  ASSERT_TRUE(visit_xml_events(
      doc,
      [&](XmlEvent&& e) {
        if (e.kind == XmlEvent::Kind::Text) texts.push_back(std::move(e.text));
      },
      [](std::string_view name) { return name == "key"; }, &cost));
  EXPECT_EQ(texts, (std::vector<std::string>{" k ", "in"}));
  // The cost is the longest run held at one time, " k " with its spaces, not the sum of 3 and 2.
  EXPECT_EQ(cost.text_bytes, 3u);
}

}  // namespace
}  // namespace drel::sync
