#include "core/installers/web_text.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

TEST(WebText, HtmlEscapeLeavesNoMarkupAndNamesLatinAndAstralCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text 123", "plain text 123"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a & \"b\"", "a &amp; &quot;b&quot;"},
      {"caf\u00e9 \u00a0\u00ff", "caf&#233; &#160;&#255;"},
      {"\u0100 \u20ac \uffff", "\u0100 \u20ac \uffff"},  // kept as they are
      {"\U0001F600", "&#128512;"},
      {std::string("bad \xff byte"), "bad \ufffd byte"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(html_escape(in), out) << in;
}

TEST(WebText, PercentEncodingKeepsOnlyUnreservedBytesAndDecodingUndoesIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"Veldrune-1.7_x64.deb~", "Veldrune-1.7_x64.deb~"},
      {"a b+c/d", "a%20b%2Bc%2Fd"},
      {"../etc", "..%2Fetc"},
      {"\u00e9", "%C3%A9"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(percent_encode(in), out) << in;
    EXPECT_EQ(percent_decode(out), in) << out;
  }
  const std::pair<std::string, std::string> decoded[] = {
      {"%2e%2E%2f", "../"}, {"100%", "100%"}, {"%zz%4", "%zz%4"}, {"%ff", "\ufffd"},  // not UTF-8
      {"a+b", "a+b"},  // a plus is a plus in a path
  };
  for (const auto& [in, out] : decoded) EXPECT_EQ(percent_decode(in), out) << in;
}

}  // namespace
}  // namespace veldrune
