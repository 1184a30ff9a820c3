// A model with recorders for its seams, reading its files from a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <functional>

#include "app/model/model.hpp"
#include "app/testing/fakes.hpp"

namespace veldrune::app::testing {

class ModelFixture : public ::testing::Test {
 protected:
  ModelFixture();

  std::filesystem::path root() const { return dir_.path().toStdString(); }
  // Writes the full fixture state document, changed by `edit`, and reads it in. Each call
  // writes new bytes, so the model always takes the document.
  void load(const std::function<void(Json&)>& edit = nullptr);
  // The command lines sent since the last call, each request id written as RID.
  std::vector<std::string> sent();

  QTemporaryDir dir_;
  ManualClock clock_;
  RecordedCommands commands_;
  RecordingHooks hooks_;
  Model model_;
  int documents_ = 0;
};

}  // namespace veldrune::app::testing
