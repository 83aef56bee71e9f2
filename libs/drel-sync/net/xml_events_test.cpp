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

}  // namespace
}  // namespace drel::sync
