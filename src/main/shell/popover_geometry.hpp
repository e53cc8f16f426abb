// Where the popover opens: under the tray icon, left edges aligned, when the
// screen has room there; above the icon when it has not (a tray at the
// bottom of the screen); and always inside the screen's available area.
// Plain arithmetic, no toolkit, so it is tested on its own.
#pragma once

#include <algorithm>

namespace tandrel::shell {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  constexpr int right() const { return x + width; }    // one past the last column
  constexpr int bottom() const { return y + height; }  // one past the last row
};

struct Point {
  int x = 0;
  int y = 0;
  constexpr bool operator==(const Point&) const = default;
};

// The popover's top-left corner for an icon at `icon` on a screen whose
// usable area is `screen`. A popover larger than the screen keeps its
// top-left corner on it.
constexpr Point place_popover(const Rect& icon, int width, int height, const Rect& screen) {
  int y = icon.bottom();
  const int above = icon.y - height;
  if (y + height > screen.bottom()) {
    const int room_below = screen.bottom() - icon.bottom();
    const int room_above = icon.y - screen.y;
    if (above >= screen.y || room_above > room_below) y = above;
  }
  const auto fit = [](int value, int low, int high) {
    return std::max(low, std::min(value, high));
  };
  return {fit(icon.x, screen.x, screen.right() - width),
          fit(y, screen.y, screen.bottom() - height)};
}

}  // namespace tandrel::shell
