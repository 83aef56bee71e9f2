/*
 * Gives expat allocation functions that charge each block to the budget set for the current
 * thread. A scope sets the budget; the functions ask `allows` first and then record the block's
 * real size with `count`. A refusal is a null return, which expat treats as being out of memory.
 * With no scope standing, blocks are neither limited nor counted.
 */
#include "drel-sync/net/xml_parser_memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

namespace drel::sync {
namespace {

// Expat's suite carries no context: the budget of the parser in use is the thread's.
thread_local XmlParserBudget* current_budget = nullptr;

// Compares with the room left instead of adding, so a huge `more` cannot wrap. With limit 100 and
// held 120 the room is 0.
bool allows(XmlParserBudget* budget, std::size_t more) {
  if (budget == nullptr || more <= budget->limit - std::min(budget->held, budget->limit)) return true;
  budget->refused = true;
  return false;
}

// The release is capped at `held`, so freeing a block that was never counted cannot wrap the total
// below zero.
void count(XmlParserBudget* budget, std::size_t released, std::size_t taken) {
  if (budget == nullptr) return;
  budget->held = budget->held - std::min(budget->held, released) + taken;
  budget->peak = std::max(budget->peak, budget->held);
}

void* budgeted_malloc(std::size_t size) {
  XmlParserBudget* budget = current_budget;
  if (!allows(budget, size)) return nullptr;
  void* block = std::malloc(size);  // NOLINT(cppcoreguidelines-no-malloc): expat frees it
  if (block != nullptr) count(budget, 0, ::malloc_usable_size(block));
  return block;
}

void* budgeted_realloc(void* block, std::size_t size) {
  if (block == nullptr) return budgeted_malloc(size);
  XmlParserBudget* budget = current_budget;
  // Measured before the call, since `block` may no longer be read once it has moved.
  const std::size_t old = ::malloc_usable_size(block);
  if (size > old && !allows(budget, size - old)) return nullptr;
  void* moved = std::realloc(block, size);  // NOLINT(cppcoreguidelines-no-malloc)
  if (moved != nullptr) count(budget, old, ::malloc_usable_size(moved));
  return moved;
}

void budgeted_free(void* block) {
  if (block == nullptr) return;
  count(current_budget, ::malloc_usable_size(block), 0);
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
}

}  // namespace

// Remembers the budget already set, so scopes can nest and must end in reverse order.
XmlParserBudgetScope::XmlParserBudgetScope(XmlParserBudget& budget) : outer_(current_budget) {
  current_budget = &budget;
}

XmlParserBudgetScope::~XmlParserBudgetScope() { current_budget = outer_; }

const XML_Memory_Handling_Suite& budgeted_xml_memory() {
  static const XML_Memory_Handling_Suite suite{budgeted_malloc, budgeted_realloc, budgeted_free};
  return suite;
}

}  // namespace drel::sync
