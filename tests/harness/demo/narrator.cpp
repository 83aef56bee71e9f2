/*
 * Prints the demonstration's text and turns each device's new status frames into story lines.
 * follow compares every frame with what was last told for that device's label and calls round_line
 * when the round number has grown. round_line takes its figures from the frame, except the merge
 * count, which it looks up in the service's log by counting successful rounds.
 */
#include "narrator.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "sync/round_control/texts.h"

namespace drel::demo {
namespace {

using test::Json;

// What each phase means to someone watching for the first time.
std::string_view phase_gloss(std::string_view phase) {
  if (phase == "not_configured") return "no store configured";
  if (phase == "needs_setup") return "store set; credential or sync key missing";
  if (phase == "syncing") return "a round is running";
  if (phase == "idle") return "ready, nothing running";
  if (phase == "halted") return "stopped until the user acts";
  if (phase == "error") return "the last round failed; it retries later";
  return "";
}

// The service logs one counters line per successful round; the status record carries no
// merge count, so that figure is read from this line.
std::string_view counters_prefix() {
  static const std::string prefix = [] {
    std::string text(sync_service::schedule_text::kRoundDone);
    // Keeps the fixed text before the first placeholder, so "done {} of {}" would give "done ".
    // The string is static because the returned view points into it.
    return text.substr(0, text.find("{}"));
  }();
  return prefix;
}

std::string merged_from(const std::string& counters_line) {
  std::smatch numbers;
  // Needs four numbers with something other than digits between them; the third is the merge
  // count. "a 3 b 2 c 1 d 0" gives "1", and a line with fewer numbers gives "?".
  static const std::regex four(R"((\d+)\D+(\d+)\D+(\d+)\D+(\d+))");
  if (!std::regex_search(counters_line, numbers, four)) return "?";
  return numbers[3].str();
}

}  // namespace

void Narrator::title(std::string_view text) { out_ << text << "\n" << std::string(text.size(), '=') << "\n"; }

void Narrator::scene(std::string_view title) {
  std::this_thread::sleep_for(pause_);
  out_ << "\n" << ++scene_ << ". " << title << "\n" << std::flush;
}

void Narrator::end(std::string_view text) { out_ << "\n" << text << "\n" << std::flush; }

void Narrator::say(std::string_view text) { out_ << "   " << text << "\n" << std::flush; }

void Narrator::step(const test::ServiceDevice& device, std::string_view text) {
  out_ << "   " << device.label() << "  " << text << "\n" << std::flush;
}

void Narrator::follow(test::ServiceDevice& device) {
  Seen& seen = seen_[device.label()];
  for (const Json& status : device.new_status_frames()) {
    const std::uint64_t round = status.value("round", std::uint64_t{0});
    // Frames repeat the round number, so only a rise is told: rounds 1, 1, 2 give two lines. The
    // finished round comes before the phase change that the same frame may show.
    if (round > seen.round && status.contains("last_round") && status["last_round"].is_object()) {
      step(device, round_line(device, status, seen));
    }
    seen.round = std::max(seen.round, round);
    const std::string phase = status.value("phase", "");
    if (phase != seen.phase) {
      std::string text = seen.phase.empty() ? "status: " + phase : "status: " + seen.phase + " -> " + phase;
      if (auto gloss = phase_gloss(phase); !gloss.empty()) text += "  (" + std::string(gloss) + ")";
      step(device, text);
      seen.phase = phase;
    }
    const bool needs_identity = status.value("needs_identity", false);
    // Starts as false, so "identity confirmed" appears only after the question was seen open.
    if (needs_identity != seen.needs_identity) {
      step(device, needs_identity ? "status: needs_identity  (must say which device it is before it syncs)"
                                  : "status: identity confirmed");
      seen.needs_identity = needs_identity;
    }
  }
}

std::string Narrator::round_line(test::ServiceDevice& device, const Json& status, Seen& seen) {
  // follow has checked that last_round is an object; a const lookup does not create a missing key.
  const Json& last = status["last_round"];
  std::string line = "round " + std::to_string(status.value("round", std::uint64_t{0}));
  line += last.value("forced", false) ? " (asked for with sync_now)" : " (started by the service)";
  if (!last.value("ok", false)) {
    const Json& error = last["error"];
    return line + " failed: " + (error.is_string() ? error.get<std::string>() : std::string("(no text)"));
  }
  // The counters line is written just before the status frame, but through another pipe.
  ++seen.rounds_done;
  // Waits up to 100 times 20 ms, 2 s in all, for the log to catch up; after that the count is
  // shown as "?".
  std::vector<std::string> counters;
  for (int i = 0; i < 100; ++i) {
    counters = device.log_texts_starting(counters_prefix());
    if (counters.size() >= seen.rounds_done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The second successful round reads counters[1]. This holds only while each successful round is
  // told once; failed rounds return earlier and are not counted.
  const std::string merged = counters.size() >= seen.rounds_done ? merged_from(counters[seen.rounds_done - 1]) : "?";
  return line + ": uploaded " + std::to_string(last.value("uploaded", 0)) + ", downloaded " +
         std::to_string(last.value("downloaded", 0)) + ", merged " + merged + ", conflicts " +
         std::to_string(last.value("conflicts", 0));
}

}  // namespace drel::demo
