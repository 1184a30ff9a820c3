// The desk and site words sent through the command pipe answer in the state document under
// their request ids; this build has no desks, so each is refused with its own text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/harness/running_engine.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DeskWords : public RunningEngineTest {
 protected:
  // The result recorded under the request id, once the state document shows one.
  json result(const std::string& rid) {
    json found;
    eventually(
        [&] {
          json state = json::parse(read_text(box_.state_path()), nullptr, false);
          if (!state.is_object() || !state.contains("results") || !state["results"].contains(rid)) {
            return false;
          }
          found = state["results"][rid];
          return true;
        },
        10s);
    return found;
  }
};

TEST_F(DeskWords, RefusedWithTheirOwnTexts) {
  struct Case {
    const char* line;
    const char* rid;
    const char* message;
  } cases[] = {
      {R"(site_set:{"monitor":"true","rid":"abcdefabcdef"})", "abcdefabcdef",
       "Desks are not available in this build."},
      {R"(site_name:{"id":"desk-1","label":"Front office","rid":"a00000000001"})", "a00000000001",
       "Desks are not available in this build."},
      {R"(site_admit:{"id":"pc-2","label":"desk-1","rid":"a00000000002"})", "a00000000002",
       "Desks are not available in this build."},
      {R"(site_remove:{"id":"pc-2","rid":"a00000000003"})", "a00000000003",
       "Desks are not available in this build."},
      {R"(desk_approve:{"id":"pc-2","rid":"a00000000004"})", "a00000000004",
       "That computer isn't waiting to join this desk."},
      {R"(desk_decline:{"id":"pc-2","rid":"a00000000005"})", "a00000000005",
       "That computer isn't waiting to join this desk."},
      {R"(site_setting:{"id":"AllowSsh","label":"true","monitor":"locked","rid":"a00000000006"})",
       "a00000000006", "Only the desk administrator's computer can do that."},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(box_.client({"send", c.line}).status, 0) << c.line;
  }
  for (const auto& c : cases) {
    json answer = result(c.rid);
    ASSERT_TRUE(answer.is_object()) << c.line;
    EXPECT_EQ(answer.value("ok", true), false) << c.line;
    EXPECT_EQ(answer.value("message", ""), c.message) << c.line;
  }
  EXPECT_TRUE(box_.wait_for_log(
      "[PeerFeatures] site_set refused: Desks are not available in this build.", 5s));
}

}  // namespace
}  // namespace veldrune::testing
