#pragma once
// Blocks for expat, counted against a budget of the parser being used on this thread, so that
// no document can make the parser hold more than its budget (expat keeps every distinct name it
// meets for as long as the parser lives).
#include <expat.h>

#include <cstddef>

namespace drel::sync {

struct XmlParserBudget {
  std::size_t limit = 0;
  std::size_t held = 0;
  std::size_t peak = 0;
  bool refused = false;  // a block was refused for the limit
};

// The parser's blocks while it lives on this thread are counted against `budget`: every call
// into the parser (create, parse, free) is made while the scope stands.
class XmlParserBudgetScope {
 public:
  explicit XmlParserBudgetScope(XmlParserBudget& budget);
  ~XmlParserBudgetScope();
  XmlParserBudgetScope(const XmlParserBudgetScope&) = delete;
  XmlParserBudgetScope& operator=(const XmlParserBudgetScope&) = delete;

 private:
  XmlParserBudget* outer_;
};

// The suite to hand XML_ParserCreate_MM.
const XML_Memory_Handling_Suite& budgeted_xml_memory();

}  // namespace drel::sync
