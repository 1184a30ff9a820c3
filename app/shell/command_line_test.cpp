// What a command line asks of Veldrune before anything starts.
#include "app/shell/command_line.hpp"

#include <gtest/gtest.h>

namespace veldrune::app {
namespace {

using Kind = Invocation::Kind;

TEST(ReadInvocation, ChoosesWhatRuns) {
  struct Case {
    std::vector<std::string> arguments;
    Kind kind;
    std::string problem;
  };
  const Case cases[] = {
      {{}, Kind::application, ""},
      {{"--sample", "doc.json"}, Kind::application, ""},
      // A value-taking option as the last argument is ignored, as if absent.
      {{"--snapshot"}, Kind::application, ""},
      {{"--sample"}, Kind::application, ""},
      {{"--snapshot", "out", "--sample", "s.json", "--prefix", "docs", "--pages", "ssh",
        "--sheets"},
       Kind::snapshot,
       ""},
      // Values are never read as options, even when they look like one.
      {{"--sample", "--help"}, Kind::application, ""},
      {{"--help"}, Kind::help, ""},
      {{"--sample", "s.json", "-h"}, Kind::help, ""},
      {{"--version", "--help"}, Kind::version, ""},
      {{"--snapshot", "out", "--version"}, Kind::version, ""},
      // The toolkit's own options pass, one form or the other; a session manager's restart too.
      {{"-platform", "offscreen", "--reverse", "-session", "1234abcd"}, Kind::application, ""},
      {{"--frobnicate"}, Kind::misuse, "Veldrune: unknown option \u201c--frobnicate\u201d."},
      {{"-x", "--help"}, Kind::misuse, "Veldrune: unknown option \u201c-x\u201d."},
      {{"settings"}, Kind::misuse, "Veldrune: unknown argument \u201csettings\u201d."},
      {{"-platform"}, Kind::misuse, "Veldrune: unknown option \u201c-platform\u201d."},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.arguments) line += a + " ";
    SCOPED_TRACE(line);
    Invocation got = read_invocation(c.arguments);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.problem, c.problem);
  }
}

}  // namespace
}  // namespace veldrune::app
