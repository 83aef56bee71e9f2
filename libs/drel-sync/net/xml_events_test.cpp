#include "drel-sync/net/xml_events.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

std::string describe(const XmlEvent& e) {
  switch (e.kind) {
    case XmlEvent::Kind::Start: return "<" + e.name;
    case XmlEvent::Kind::End: return ">" + e.name;
    case XmlEvent::Kind::Text: return (e.cdata ? "C:" : "T:") + e.text;
  }
  return "?";
}

TEST(XmlEvents, HandsOverTheSameEventsOneAtATimeAsTheList) {
  const std::string doc =
      R"(<?xml version="1.0"?><D:Multi xmlns:D="DAV:">a&amp;b<!-- c -->d<![CDATA[<x>]]><D:HREF>/k</D:HREF></D:Multi>)";
  std::vector<std::string> seen;
  ASSERT_TRUE(visit_xml_events(doc, [&](XmlEvent&& e) { seen.push_back(describe(e)); }));
  const std::vector<std::string> expected = {"<multi", "T:a&b", "T:d", "C:<x>", "<href", "T:/k", ">href", ">multi"};
  EXPECT_EQ(seen, expected);
  auto listed = read_xml_events(doc);
  ASSERT_TRUE(listed);
  std::vector<std::string> from_list;
  for (const XmlEvent& e : *listed) from_list.push_back(describe(e));
  EXPECT_EQ(from_list, expected);
}

TEST(XmlEvents, AFaultEndsTheWalkWithTheReadersDescription) {
  std::vector<std::string> seen;
  auto read = visit_xml_events("<a><b>text</c>", [&](XmlEvent&& e) { seen.push_back(describe(e)); });
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"<a", "<b"}));  // text waits for the tag that ends it
  EXPECT_FALSE(read_xml_events("<a><b>text</c>"));
}

TEST(XmlEvents, ALongDocumentReadsAsOneWholeEvenAcrossItsPieces) {
  std::string wide;
  for (int i = 0; i < 100000; ++i) wide += "\xE4\xB8\xAD";  // 300 KB of a three-byte character
  std::string doc = "<m>";
  for (int i = 0; i < 5000; ++i) doc += "<r><h>/k" + std::to_string(i) + "</h></r>";
  doc += "<w>" + wide + "&amp;</w></m>";
  int hrefs = 0;
  std::string last_text;
  ASSERT_TRUE(visit_xml_events(doc, [&](XmlEvent&& e) {
    if (e.kind == XmlEvent::Kind::Start && e.name == "h") ++hrefs;
    if (e.kind == XmlEvent::Kind::Text) last_text = std::move(e.text);
  }));
  EXPECT_EQ(hrefs, 5000);
  EXPECT_EQ(last_text, wide + "&");
}

}  // namespace
}  // namespace drel::sync
