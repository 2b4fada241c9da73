/*
 * Pins down the exact text that Write produces from small mappings. A table covers how a single
 * text is quoted, one larger document covers nesting and block layout, and the last test covers
 * where long lines are folded. Whole outputs are compared, so a changed blank, quote or line break
 * fails a test.
 */
#include "ostrel/db/query/yaml_writer.h"

#include <gtest/gtest.h>

namespace ostrel::db::yaml {
namespace {

TEST(YAMLWriter, TextStyles) {
  struct Case {
    std::string text;
    std::string written;
  };
  // A text stays plain when it reads back as itself: 1.2.3 and 12abc are not numbers, while 1_000,
  // 1:20 and 2024-01-02 resolve to other types and get double quotes. Texts that would be taken
  // for YAML syntax get single quotes, with an inner single quote doubled. A tab needs double
  // quotes for its escape.
  const Case cases[] = {
      {"plain words", "plain words"},
      {"x in [1, 2]", "x in [1, 2]"},
      {"a:b", "a:b"},
      {"", R"("")"},
      {"null", R"("null")"},
      {"~", R"("~")"},
      {"true", R"("true")"},
      {"False", R"("False")"},
      {"yes", R"("yes")"},
      {"off", R"("off")"},
      {"42", R"("42")"},
      {"-7", R"("-7")"},
      {"1_000", R"("1_000")"},
      {"0x1F", R"("0x1F")"},
      {"1.5", R"("1.5")"},
      {"1e+06", R"("1e+06")"},
      {".5", R"(".5")"},
      {".inf", R"(".inf")"},
      {"1:20", R"("1:20")"},
      {"2024-01-02", R"("2024-01-02")"},
      {"1.2.3", "1.2.3"},
      {"12abc", "12abc"},
      {"key: value", "'key: value'"},
      {"ends with:", "'ends with:'"},
      {"a #comment", "'a #comment'"},
      {"a#b", "a#b"},
      {"- item", "'- item'"},
      {"-x", "-x"},
      {"[list]", "'[list]'"},
      {"{map}", "'{map}'"},
      {"*ref", "'*ref'"},
      {"'quoted'", "'''quoted'''"},
      {"\"dq\"", R"('"dq"')"},
      {"@at", "'@at'"},
      {"---", "'---'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"tab\there", R"("tab\there")"},
      {"a\\b", "a\\b"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Write({{"k", tc.text}}), "k: " + tc.written + "\n") << tc.text;
  }
}

TEST(YAMLWriter, Layout) {
  // Integers are spelled int64_t because a plain int converts equally well to bool and to int64_t,
  // which would leave the choice of Node constructor ambiguous.
  Mapping doc{
      {"s", "text"},
      {"b", true},
      {"n", int64_t{-3}},
      {"m", Mapping{{"x", int64_t{1}}, {"inner", Mapping{{"y", false}}}, {"seq", Sequence{"a", "b"}}}},
      {"empty", Sequence{}},
      {"items", Sequence{Mapping{{"field", "a"}, {"order", "ascending"}}, Mapping{{"field", "b"}}}},
      {"multi", "line one\nline two"},
      {"multi_end", "last\n"},
  };
  // A text with line breaks becomes a literal block: |- when it has no final line break, | when it
  // ends with one.
  EXPECT_EQ(Write(doc),
            "s: text\n"
            "b: true\n"
            "n: -3\n"
            "m:\n"
            "  x: 1\n"
            "  inner:\n"
            "    y: false\n"
            "  seq:\n"
            "  - a\n"
            "  - b\n"
            "empty: []\n"
            "items:\n"
            "- field: a\n"
            "  order: ascending\n"
            "- field: b\n"
            "multi: |-\n"
            "  line one\n"
            "  line two\n"
            "multi_end: |\n"
            "  last\n");
}

// Long texts are folded at a blank once the line is past 80 columns, with the continuation
// indented below the key; a blank that is part of a run stays.
TEST(YAMLWriter, FoldsLongTexts) {
  const std::string words =
      "each bucket is read into a set of document ids when it holds at most read_cap entries, and a "
      "candidate";
  // After "most" the line is 74 columns long, so that blank stays; after "read_cap" it is 83, past
  // 80, and the next blank becomes the break.
  EXPECT_EQ(Write({{"rule", words}}),
            "rule: each bucket is read into a set of document ids when it holds at most read_cap\n"
            "  entries, and a candidate\n");
  EXPECT_EQ(Write({{"m", Mapping{{"rule", words}}}}),
            "m:\n"
            "  rule: each bucket is read into a set of document ids when it holds at most read_cap\n"
            "    entries, and a candidate\n");
  // With only "- " in front, the line is at 79 columns after "read_cap", so "entries," still joins
  // it and the fold comes at 88.
  EXPECT_EQ(Write({{"w", Sequence{words}}}),
            "w:\n"
            "- each bucket is read into a set of document ids when it holds at most read_cap entries,\n"
            "  and a candidate\n");
  const std::string quoted = "key: " + words;
  EXPECT_EQ(Write({{"q", quoted}}),
            "q: 'key: each bucket is read into a set of document ids when it holds at most read_cap\n"
            "  entries, and a candidate'\n");
  // The 91 digits hold no blank, so there is nowhere to fold and the line runs past 80 columns.
  const std::string number = "1" + std::string(90, '0');
  EXPECT_EQ(Write({{"n", number}}), "n: \"" + number + "\"\n");
}

}  // namespace
}  // namespace ostrel::db::yaml
