// The settings application's screen words: layout_set, layout_clear, layout_accept,
// layout_decline, screen_set, setup_done, setup_restart (and the two monitor-input words,
// port_set and port_empty, which monitor switching answers). Each runs on a task thread, ends
// with ok or a refusal and a message, recorded under the request id when one was given; a
// refusal is logged; the state document is written at once.
#pragma once

#include <expected>
#include <string>

namespace veldrune {

class Engine;

void handle_screen_command(Engine& engine, const std::string& word, const std::string& argument);

// One word without the recording: ok with its message, or the refusal.
std::expected<std::string, std::string> run_screen_word(Engine& engine, const std::string& word,
                                                        const std::string& argument);

}  // namespace veldrune
