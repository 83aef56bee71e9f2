#pragma once
// Tells the demonstration as a story: numbered scenes, what the core does, and what each
// device reports in its status frames: its phase as it changes and one line per round.
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "core/service_device.h"

namespace drel::demo {

class Narrator {
 public:
  // With a pause, each scene waits that long before it begins, so someone watching at a
  // terminal can read along.
  explicit Narrator(std::ostream& out, std::chrono::milliseconds pause = {}) : out_(out), pause_(pause) {}

  void title(std::string_view text);
  void scene(std::string_view title);
  void end(std::string_view text);
  // A line of the story, indented under the scene.
  void say(std::string_view text);
  // A line about one device, after its label.
  void step(const test::ServiceDevice& device, std::string_view text);
  // Tells what the device's status frames since the last call show: phase changes, a
  // finished round, a change of the identity question.
  void follow(test::ServiceDevice& device);

 private:
  struct Seen {
    std::string phase;
    std::uint64_t round = 0;
    bool needs_identity = false;
    std::size_t rounds_done = 0;  // successful rounds, to find their counters log line
  };
  std::string round_line(test::ServiceDevice& device, const test::Json& status, Seen& seen);

  std::ostream& out_;
  std::chrono::milliseconds pause_;
  std::map<std::string, Seen> seen_;
  int scene_ = 0;
};

}  // namespace drel::demo
