#include "daemon/engine/offices/mdns_responder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/discovery/mdns.hpp"

namespace veldrune {
namespace {

TEST(MdnsNames, MakeOneLabelFromTheMachineName) {
  struct Case {
    std::string machine;
    std::string label;
    std::string name;
  };
  std::string long_machine(64, 'a');  // the longest host name Linux keeps
  for (const auto& c : std::vector<Case>{
           {"Studio iMac #2", "studio-imac--2", "veldrune-studio-imac--2.local"},
           {"computer-1", "computer-1", "veldrune-computer-1.local"},
           {"  --Büro PC--  ", "b--ro-pc", "veldrune-b--ro-pc.local"},
           {"###", "", "veldrune-.local"},
           {long_machine, long_machine, "veldrune-" + std::string(54, 'a') + ".local"},
           {std::string(53, 'a') + "-b" + std::string(10, 'c'),
            std::string(53, 'a') + "-b" + std::string(10, 'c'),
            "veldrune-" + std::string(53, 'a') + ".local"},
       }) {
    EXPECT_EQ(mdns_label(c.machine), c.label) << c.machine;
    std::string name = computer_specific_mdns_name(c.machine);
    EXPECT_EQ(name, c.name) << c.machine;
    std::size_t pos = 0;
    EXPECT_EQ(read_dns_name(encode_dns_name(name), pos), name) << "answerable as it is named";
  }
}

}  // namespace
}  // namespace veldrune
