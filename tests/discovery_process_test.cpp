// Computers find each other: engines in separate network namespaces on one bridge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(Discovery, ThreeComputersSeeEachOtherAndOneThatStopsDisappears) {
  auto rig = Rig::create(3);
  ASSERT_TRUE(rig) << rig.error();
  std::vector<Child> engines;
  for (std::size_t i = 0; i < 3; ++i) engines.push_back((*rig)->host(i).start_engine());
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE((*rig)->host(i).box().wait_until_listening()) << (*rig)->host(i).box().log_text();
    ids.push_back(node_id_of((*rig)->host(i)));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    std::set<std::string> others;
    for (std::size_t j = 0; j < 3; ++j) {
      if (j != i) others.insert(ids[j]);
    }
    EXPECT_TRUE(eventually([&] { return listed_computers((*rig)->host(i)) == others; }, 15s))
        << "host " << i << " sees " << listed_computers((*rig)->host(i)).size();
  }
  auto listing = (*rig)->host(0).client({"computers"});
  EXPECT_EQ(listing.status, 0);
  EXPECT_NE(listing.out.find(ids[1]), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("10.231.1.2"), std::string::npos) << listing.out;

  EXPECT_EQ((*rig)->host(2).client({"send", "quit"}).status, 0);
  EXPECT_EQ(engines[2].wait_for(10s), 0);
  // Gone after the table's expiry (8 s) and its next prune.
  EXPECT_TRUE(
      eventually([&] { return listed_computers((*rig)->host(0)) == std::set{ids[1]}; }, 20s));
  for (std::size_t i = 0; i < 2; ++i) {
    (*rig)->host(i).client({"send", "quit"});
    EXPECT_EQ(engines[i].wait_for(10s), 0);
  }
}

TEST(Discovery, AllowAndForgetAnotherComputer) {
  auto rig = Rig::create(2);
  ASSERT_TRUE(rig) << rig.error();
  std::vector<Child> engines;
  for (std::size_t i = 0; i < 2; ++i) engines.push_back((*rig)->host(i).start_engine());
  for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE((*rig)->host(i).box().wait_until_listening());
  RigHost& a = (*rig)->host(0);
  std::string b_id = node_id_of((*rig)->host(1));
  ASSERT_TRUE(eventually([&] { return listed_computers(a).contains(b_id); }, 15s));

  auto allowed = a.client({"allow", b_id, "tools"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "Folders and SSH allowed with computer-2.\n");
  json trusted = json::parse(read_text(a.box().data_dir() / "trusted-computers.json"), nullptr, false);
  ASSERT_TRUE(trusted.dump().find(b_id) != std::string::npos) << trusted.dump();
  EXPECT_TRUE(eventually([&] {
    return a.client({"computers"}).out.find("Folders and SSH") != std::string::npos;
  }, 5s)) << a.client({"computers"}).out;

  auto forgotten = a.client({"forget", b_id});
  EXPECT_EQ(forgotten.status, 0);
  EXPECT_EQ(forgotten.out, "Forgotten.\n");
  trusted = json::parse(read_text(a.box().data_dir() / "trusted-computers.json"), nullptr, false);
  EXPECT_EQ(trusted.dump().find(b_id), std::string::npos) << trusted.dump();

  for (std::size_t i = 0; i < 2; ++i) {
    (*rig)->host(i).client({"send", "quit"});
    EXPECT_EQ(engines[i].wait_for(10s), 0);
  }
}

}  // namespace
}  // namespace veldrune::testing
