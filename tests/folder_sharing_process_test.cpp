// Shared folders between two computers on one LAN: what one offers shows on the other, which
// can join it; both remember their folders across a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(FolderSharing, AnOfferedFolderShowsOnTheOtherComputerAndCanBeJoined) {
  auto rig = Rig::create(2);
  ASSERT_TRUE(rig) << rig.error();
  RigHost& a = (*rig)->host(0);
  RigHost& b = (*rig)->host(1);
  auto started = start_engines_that_meet(**rig);
  ASSERT_TRUE(started) << started.error();
  std::vector<Child> engines = std::move(*started);
  auto allowed = allow_each_other(a, b, "tools");
  ASSERT_TRUE(allowed) << allowed.error();

  const auto projects = a.box().home() / "Projects";
  std::filesystem::create_directories(projects);
  auto shared = a.client({"share", projects.string()});
  ASSERT_EQ(shared.status, 0) << shared.err;

  json offered;
  ASSERT_TRUE(eventually(
      [&] {
        offered = member_or_empty(state_document(b.box()), "network_folders");
        return offered.size() == 1;
      },
      20s))
      << b.box().log_text();
  EXPECT_EQ(offered[0]["label"], "Projects");
  EXPECT_EQ(offered[0]["from"], "computer-1");
  EXPECT_EQ(offered[0]["default_path"], (b.box().home() / "Projects").string());

  auto joined = b.client({"join", offered[0]["id"].get<std::string>()});
  EXPECT_EQ(joined.status, 0) << joined.err;
  EXPECT_EQ(joined.out, "Folder added.\n");
  EXPECT_TRUE(std::filesystem::is_directory(b.box().home() / "Projects"));
  json folders = member_or_empty(state_document(b.box()), "folders");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["peers"], json::array({"computer-1"}));
  EXPECT_EQ(member_or_empty(state_document(b.box()), "network_folders").size(), 0u);

  // After a restart the folder is synced again without being shared anew.
  b.client({"send", "quit"});
  EXPECT_EQ(engines[1].wait_for(10s), 0);
  engines[1] = b.start_engine();
  ASSERT_TRUE(b.box().wait_until_listening());
  EXPECT_TRUE(eventually([&] { return member_or_empty(state_document(b.box()), "folders").size() == 1; }, 10s));

  for (std::size_t i = 0; i < 2; ++i) {
    (*rig)->host(i).client({"send", "quit"});
    EXPECT_EQ(engines[i].wait_for(10s), 0);
  }
}

}  // namespace
}  // namespace veldrune::testing
