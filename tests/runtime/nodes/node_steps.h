// Steps the suite-node tests share: where the suite node program is, the
// text after a line's prefix, bounded ask-until-answered loops and a node's
// message lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "overlay/node_process.h"

namespace nelvo::runtime::node_steps {

inline const auto kIdle = [] {};

inline std::filesystem::path suite_node_program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools/suite-node/suite-node";
}

inline std::string after(const std::string& line, const std::string& prefix) {
  return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : std::string();
}

// Asks `command` until its answer (the line starting with `prefix`)
// contains `wanted`; the last answer. Bounded: a node that never gets
// there fails the check that follows.
inline std::string ask_until(overlay::testing::Node& n, const std::string& command, const std::string& prefix,
                             const std::string& wanted) {
  std::string answer;
  for (int i = 0; i < 300; ++i) {
    n.say(command);
    answer = n.next_line(prefix, kIdle);
    if (answer.find(wanted) != std::string::npos) return answer;
    // The node's pace, not a pass mark: one more look after a short pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return answer;
}

// The message lines a node lists, up to "messages end".
inline std::string messages_of(overlay::testing::Node& n) {
  n.say("messages");
  std::string all;
  for (int i = 0; i < 100; ++i) {
    const std::string line = n.next_line("message", kIdle);
    if (line.empty() || line == "messages end") break;
    all += line + "\n";
  }
  return all;
}

// The message lines, asked again until they contain `wanted` (bounded).
inline std::string ask_messages_until(overlay::testing::Node& n, const std::string& wanted) {
  std::string all;
  for (int i = 0; i < 300 && (all = messages_of(n)).find(wanted) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return all;
}

}  // namespace nelvo::runtime::node_steps
