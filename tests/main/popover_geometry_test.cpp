/*
 * Checks where place_popover puts a 320 by 480 popover for a given icon and available area: below
 * the icon if it fits, otherwise above, and in the end moved to stay within the area.
 */
#include "main/shell/popover_geometry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::shell {
namespace {

TEST(PopoverGeometry, PopoverStaysOnScreen) {
  const Rect screen{0, 0, 1280, 800};
  struct Case {
    std::string name;
    Rect icon;
    Rect area;
    Point expected;
  };
  // Worked numbers: an icon at y 776 leaves no room below, so the top is 776 - 480 = 296; an icon
  // at x 1250 is limited to 1280 - 320 = 960. With 300 free above and 276 below, above wins, and
  // 300 - 480 = -180 is clamped to 0.
  const std::vector<Case> cases = {
      {"tray at the top: under the icon, left edges aligned", {600, 0, 24, 24}, screen, {600, 24}},
      {"tray at the bottom: above the icon", {600, 776, 24, 24}, screen, {600, 296}},
      {"icon near the right edge: pulled left", {1250, 0, 24, 24}, screen, {960, 24}},
      {"icon past the left edge: pushed right", {-10, 0, 24, 24}, screen, {0, 24}},
      {"panel outside the available area, at the bottom",
       {600, 776, 24, 24},
       {0, 0, 1280, 776},
       {600, 296}},
      {"panel outside the available area, at the top",
       {600, 0, 24, 24},
       {0, 28, 1280, 772},
       {600, 28}},
      {"second screen to the right", {2000, 0, 24, 24}, {1280, 0, 1920, 1080}, {2000, 24}},
      {"icon mid-screen with room only above", {100, 500, 24, 24}, screen, {100, 20}},
      {"no room either side: the larger side, clamped",
       {100, 300, 24, 24},
       {0, 0, 1280, 600},
       {100, 0}},
      {"screen smaller than the popover: top-left corner on it",
       {0, 0, 24, 24},
       {0, 0, 300, 400},
       {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Point at = place_popover(c.icon, 320, 480, c.area);
    EXPECT_EQ(at.x, c.expected.x);
    EXPECT_EQ(at.y, c.expected.y);
  }
}

}  // namespace
}  // namespace tandrel::shell
