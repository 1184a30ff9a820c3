#include "app/testing/model_fixture.hpp"

#include <fstream>

namespace veldrune::app::testing {

ModelFixture::ModelFixture()
    : model_(Model::Seams{{root() / "state.json", root() / "config.json", root() / "agent.lock",
                           root() / "agent.quit"},
                          &commands_,
                          &hooks_,
                          &clock_,
                          nullptr}) {}

void ModelFixture::load(const std::function<void(Json&)>& edit) {
  Json doc = *parse_json(fixture("state-full.json"));
  if (edit) edit(doc);
  doc["updated_utc"] = std::to_string(++documents_);
  std::ofstream(root() / "state.json", std::ios::trunc) << doc.dump();
  model_.reload();
}

std::vector<std::string> ModelFixture::sent() {
  std::vector<std::string> out;
  for (std::string line : commands_.lines) {
    if (auto at = line.find("\"rid\":\""); at != std::string::npos) line.replace(at + 7, 12, "RID");
    out.push_back(line);
  }
  commands_.lines.clear();
  return out;
}

}  // namespace veldrune::app::testing
