// The device name a login introduces this device with.
#include "sync/commands/login_flow.h"

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

TEST(LoginDeviceName, CleansTrimsAndFallsBack) {
  const std::string hundred(100, 'x');
  const std::string sixty_four_chinese = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "机";
    return s;
  }();
  struct Case {
    std::string display;
    std::optional<std::string> machine;
    std::string sent;
  } cases[] = {
      {"Study PC", "HOST", "Study PC"},
      {"  Study\tPC \n", "HOST", "StudyPC"},  // a tab inside is a control: gone
      {"a\x01"
       "b\x7f"
       "c\xc2\x85"
       "d",
       std::nullopt, "abcd"},                           // C0, DEL and C1 controls
      {" \x02\x03 \xc2\x9f ", " DESK-01 ", "DESK-01"},  // only blanks and controls: the machine
      {" \x02 ", std::nullopt, "本机"},
      {"\x01", "\x02", "本机"},
      {hundred, std::nullopt, hundred.substr(0, 64)},
      {sixty_four_chinese, std::nullopt, sixty_four_chinese.substr(0, 64 * 3)},  // characters, not bytes
  };
  for (const Case& c : cases) EXPECT_EQ(login_device_name(c.display, c.machine), c.sent) << c.display;
}

}  // namespace
}  // namespace drel::sync_service
