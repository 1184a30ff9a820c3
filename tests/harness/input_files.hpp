// Computers set up for input sharing before their engines start: each gets its own node id
// and identity key, the computers it trusts with a shared monitor, and a screen layout that
// places it beside others. The keys are made here, so a test can also tag packets the way a
// computer would. Folders only: the benchmarks use this beside the test rig.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/input/input_event.hpp"
#include "core/peers/identity.hpp"

namespace veldrune::testing {

// Where one computer's engine keeps its settings and data.
struct ComputerFolders {
  std::filesystem::path config_path;  // config.json
  std::filesystem::path data_dir;
  std::string name;  // its host name, the machine name its engine reports
};

struct InputComputer {
  ComputerFolders folders;
  std::string node_id;
  std::shared_ptr<const Identity> identity;
};

// Writes config.json (node id, machine name) and identity.key.
InputComputer prepare_input_computer(const ComputerFolders& folders, const std::string& node_id);
// Writes trusted-computers.json: each of `trusted` shares this computer's monitor by the
// user's word, with its key.
void write_trusted(const InputComputer& at, const std::vector<const InputComputer*>& trusted);
// Writes screen-layout.json placing the computers side by side, `step_mm` apart, each with its
// key.
void write_layout(const InputComputer& at, const std::vector<const InputComputer*>& placed,
                  std::int64_t step_mm = 520);

// The 55-byte packet `from` would send `to`, tagged for the current minute plus the offset.
std::vector<std::uint8_t> tagged_packet(const InputComputer& from, const InputComputer& to,
                                        const InputEvent& event, std::int64_t minute_offset = 0);

// Appends lines to a capture script of the scripted test platform.
void append_script(const std::filesystem::path& script, const std::vector<std::string>& lines);

// The lines of a log that contain the text, in order.
std::vector<std::string> lines_with(const std::string& log, const std::string& text);

}  // namespace veldrune::testing
