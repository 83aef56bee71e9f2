/*
 * Keeps parsed contributions and loaded tables in memory by group, so a step that meets the same
 * text again skips the parse. Reading and taking a contribution both go through parsed(), which
 * finds an entry by text print and kind or parses a new one. Taking removes the entry, and
 * keep_contribution() puts the changed value back under the print of its new text.
 */
#include "drel-sync/learn/parsed_texts.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace drel::sync {
namespace {

// Two texts per group: its own contribution, and the one it replaces while a step still reads it.
constexpr std::size_t kTextsPerGroup = 2;

}  // namespace

LearnResult<std::list<ParsedTexts::ParsedText>::iterator> ParsedTexts::parsed(const std::string& group, LearnKind kind,
                                                                              const std::string& text) {
  std::list<ParsedText>& texts = contributions_[group];
  const TextPrint print = text_print(text);
  auto found = std::find_if(texts.begin(), texts.end(),
                            [&](const ParsedText& one) { return one.print == print && one.contribution.kind == kind; });
  if (found != texts.end()) {
    ++reused_;
    // Splicing moves the node without invalidating iterators, so found can still be returned, and
    // the entry is now the last in line to be dropped.
    texts.splice(texts.end(), texts, found);
    return found;
  }
  ParsedText fresh{print, empty_contribution(kind), false};
  if (!text.empty()) {
    auto read = parse_contribution(kind, text);
    if (!read) return std::unexpected(read.error());
    fresh.contribution = std::move(*read);
  }
  texts.push_back(std::move(fresh));
  // The new entry sits at the back, so a third text pushes out the one asked for longest ago and
  // never the one returned.
  if (texts.size() > kTextsPerGroup) texts.pop_front();
  return std::prev(texts.end());
}

LearnResult<const Contribution*> ParsedTexts::contribution(const std::string& group, LearnKind kind,
                                                           const std::string& text) {
  auto entry = parsed(group, kind, text);
  if (!entry) return std::unexpected(entry.error());
  return &(*entry)->contribution;
}

LearnResult<ParsedTexts::Taken> ParsedTexts::take_contribution(const std::string& group, LearnKind kind,
                                                               const std::string& text) {
  auto entry = parsed(group, kind, text);
  if (!entry) return std::unexpected(entry.error());
  Taken taken{std::move((*entry)->contribution), (*entry)->formatted};
  // The contribution was moved out above; an entry left behind would give a later lookup a
  // moved-from value.
  contributions_[group].erase(*entry);
  return taken;
}

void ParsedTexts::keep_contribution(const std::string& group, const std::string& formatted, Contribution contribution) {
  std::list<ParsedText>& texts = contributions_[group];
  const TextPrint print = text_print(formatted);
  // Kind is not compared: whatever was held for this text gives way, so one text cannot fill both
  // places.
  std::erase_if(texts, [&](const ParsedText& one) { return one.print == print; });
  texts.push_back(ParsedText{print, std::move(contribution), true});
  if (texts.size() > kTextsPerGroup) texts.pop_front();
}

const LoadedTable* ParsedTexts::table(const std::string& group, std::string_view text) const {
  auto found = tables_.find(group);
  if (found == tables_.end() || found->second.text != text) return nullptr;
  ++reused_;
  return &found->second;
}

void ParsedTexts::keep_only(const std::set<std::string>& edited) {
  std::erase_if(contributions_, [&](const auto& entry) { return !edited.contains(entry.first); });
  std::erase_if(tables_, [&](const auto& entry) { return !edited.contains(entry.first); });
}

void ParsedTexts::forget() {
  contributions_.clear();
  tables_.clear();
}

}  // namespace drel::sync
