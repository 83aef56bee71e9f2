// The demonstration: plays the core against the built sync service. It starts the service
// with fresh folders, shows the status frames it publishes as the settings change, asks for
// a command, and stops it.
#include <iostream>

#include "core/fake_core.h"

namespace {

using drel::test::Json;

void show(const char* what, const std::optional<Json>& frame) {
  std::cout << "  " << what << ": " << (frame ? frame->dump() : std::string("(nothing)")) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  drel::test::FakeCoreOptions options;
  if (argc > 1) options.program = argv[1];
  drel::test::FakeCore core(options);
  std::cout << "service: " << (options.program.empty() ? "drel_input_sync" : options.program.string()) << "\n"
            << "user folder: " << core.user_dir().string() << "\nstate folder: " << core.state_dir().string() << "\n\n";

  std::cout << "core -> hello (no storage configured)\n";
  core.send_hello(Json{{"device_name", "Demo PC"}}, "demo");
  show("status", core.next_of_type("status"));

  std::cout << "core -> settings (WebDAV storage, sync enabled)\n";
  core.send_settings(Json{{"enabled", true},
                          {"device_name", "Demo PC"},
                          {"backend", {{"type", "webdav"}, {"url", "https://dav.example.com/drel"}, {"user", "demo"}}}});
  show("status", core.next_of_type("status"));

  std::cout << "core -> command export_key\n";
  core.send_command(1, "export_key");
  show("reply", core.reply_to(1));

  std::cout << "core -> shutdown\n";
  core.send_shutdown();
  auto code = core.wait_exit();
  std::cout << "  exit code: " << (code ? std::to_string(*code) : std::string("(still running)")) << "\n\n";
  std::cout << "service log:\n" << core.log();
  std::cout << "\nstate.json: ";
  std::cout << (std::filesystem::exists(core.state_dir() / "state.json") ? "written" : "missing") << "\n";
  return code == 0 ? 0 : 1;
}
