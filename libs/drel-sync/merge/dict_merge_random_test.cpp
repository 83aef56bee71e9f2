// Randomized check of the dictionary merge: on random heads and bodies it gives exactly the
// text and conflicts of a straightforward reference that keeps each side's rows in a map
// from row key to the list of its lines and decides each key on its own.
// DREL_DICT_MERGE_SEEDS=N runs N seeds instead of the default.
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "drel-sync/merge/dict_merge.h"

namespace drel::sync {
namespace {

std::uint32_t seed_count() {
  const char* count = std::getenv("DREL_DICT_MERGE_SEEDS");
  return count == nullptr ? 20000 : static_cast<std::uint32_t>(std::atoi(count));
}

using Lines = std::vector<std::string_view>;

std::string join(const Lines& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

const Lines* lines_of(const DictRows& rows, const DictRowKey& key) {
  auto it = rows.lines.find(key);
  return it == rows.lines.end() ? nullptr : &it->second;
}

MergeResult reference_merge(std::optional<std::string_view> base, std::string_view ours, std::string_view theirs) {
  DictDocument o = split_dict_document(ours);
  DictDocument t = split_dict_document(theirs);
  std::optional<DictDocument> b;
  if (base) b = split_dict_document(*base);
  MergeResult result;
  const Lines* head = &o.header;
  bool head_conflict = o.header != t.header;
  if (b) {
    if (o.header == b->header) head = &t.header;
    head_conflict = head_conflict && o.header != b->header && t.header != b->header;
  }
  if (head_conflict) result.conflicts.push_back({std::string(kDictHeadItem), join(o.header), join(t.header)});
  std::size_t column = dict_weight_column(o.header);
  DictRows ours_rows = index_dict_rows(o.body);
  DictRows theirs_rows = index_dict_rows(t.body);
  DictRows base_rows;
  if (b) base_rows = index_dict_rows(b->body);
  Lines body;
  auto visit = [&](const DictRowKey& key) {
    const Lines* mine = lines_of(ours_rows, key);
    const Lines* other = lines_of(theirs_rows, key);
    const Lines* was = b ? lines_of(base_rows, key) : nullptr;
    const Lines* chosen = nullptr;
    if (mine && other) {
      if (*mine == *other || (was && *other == *was)) {
        chosen = mine;
      } else if (was && *mine == *was) {
        chosen = other;
      } else {
        ++result.both_changed;
        chosen = row_weight(other->front(), column) > row_weight(mine->front(), column) ? other : mine;
      }
    } else if (mine || other) {
      // Removed on one side: a row changed on the other since the base stays, undecided.
      const Lines* kept = mine ? mine : other;
      chosen = was && *kept == *was ? nullptr : kept;
      if (was && chosen) ++result.both_changed;
    }
    if (chosen) body.insert(body.end(), chosen->begin(), chosen->end());
  };
  for (const DictRowKey& key : ours_rows.order) visit(key);
  for (const DictRowKey& key : theirs_rows.order)
    if (!ours_rows.lines.contains(key)) visit(key);
  result.text = join(*head);
  if (!body.empty()) {
    if (!result.text.empty()) result.text += '\n';
    result.text += join(body);
  }
  if (o.ends_with_newline || t.ends_with_newline) result.text += '\n';
  return result;
}

// Few texts, codes and weights, so that keys meet often across the sides and within one side;
// white space inside keys, carriage returns, comments, blank lines and heads with a weight
// column in another place.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  std::string base() {
    std::string text = head();
    for (int n = count(0, 8); n > 0; --n) text += line() + "\n";
    return text;
  }

  // The base with some lines changed, dropped, doubled or added.
  std::string edit(const std::string& from) {
    std::string text;
    std::size_t start = 0;
    for (std::size_t end; (end = from.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = from.substr(start, end - start);
      if (chance(0.15)) continue;
      if (chance(0.2)) line = this->line();
      text += line + "\n";
      if (chance(0.05)) text += line + "\n";
      if (chance(0.1)) text += this->line() + "\n";
    }
    if (chance(0.2)) text = head() + text;
    if (chance(0.3) && !text.empty()) text.pop_back();
    return text;
  }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  int count(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  template <std::size_t N>
  const char* pick(const char* const (&from)[N]) {
    return from[std::uniform_int_distribution<std::size_t>(0, N - 1)(random_)];
  }

  std::string head() {
    static constexpr const char* kHeads[] = {"",
                                             "---\nname: u\n...\n",
                                             "---\nname: v\n...\n",
                                             "---\ncolumns: [text, weight, code]\n...\n",
                                             "\xEF\xBB\xBF---  \nname: u\n... \n",
                                             "---\nname: u\n"};
    return pick(kHeads);
  }

  std::string line() {
    static constexpr const char* kTexts[] = {"你好", "你 好", "词", "a", "a\xE3\x80\x80", " b", "#c", ""};
    static constexpr const char* kCodes[] = {"ni", "ni ", " ni", "a", "", "x y"};
    static constexpr const char* kWeights[] = {"1", "2", "+3", "-1", "x", " 2 ", ""};
    static constexpr const char* kEnds[] = {"", "", "", "\r", "\r\r", "\tmore"};
    switch (count(0, 9)) {
      case 0: return "";
      case 1: return "# note";
      case 2: return "plain";
      case 3: return std::string(pick(kTexts)) + "\t" + pick(kCodes);
      default: return std::string(pick(kTexts)) + "\t" + pick(kCodes) + "\t" + pick(kWeights) + pick(kEnds);
    }
  }

  std::mt19937 random_;
};

TEST(DictMergeRandom, GivesTheReferenceMergeOnRandomDictionaries) {
  for (std::uint32_t seed = 0; seed < seed_count(); ++seed) {
    Generator gen(seed);
    std::string base = gen.base();
    std::string ours = gen.edit(base);
    std::string theirs = gen.edit(base);
    for (bool with_base : {true, false}) {
      std::optional<std::string_view> b;
      if (with_base) b = base;
      MergeResult expected = reference_merge(b, ours, theirs);
      MergeResult got = merge_dictionaries(b, ours, theirs);
      ASSERT_EQ(got, expected) << "seed " << seed << (with_base ? "" : " without base") << "\nbase:\n"
                               << base << "\nours:\n"
                               << ours << "\ntheirs:\n"
                               << theirs;
    }
  }
}

}  // namespace
}  // namespace drel::sync
