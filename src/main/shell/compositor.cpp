#include "main/shell/compositor.hpp"

#include <QGuiApplication>

#ifdef TANDREL_HAVE_XCB
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#endif

namespace tandrel::shell {

namespace {

#ifdef TANDREL_HAVE_XCB
// X11 names a running compositing manager by who owns the selection
// _NET_WM_CM_S{screen}; the screen is the number after the dot in DISPLAY.
bool x11_compositing(xcb_connection_t* connection) {
  std::string screen = "0";
  if (const char* display = std::getenv("DISPLAY"); display != nullptr) {
    if (const char* dot = std::strrchr(display, '.'); dot != nullptr && dot[1] != '\0') {
      screen = dot + 1;
    }
  }
  const std::string name = "_NET_WM_CM_S" + screen;
  const auto free_reply = [](void* reply) { std::free(reply); };  // NOLINT(*-no-malloc)
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(free_reply)> atom(
      xcb_intern_atom_reply(
          connection,
          xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
          nullptr),
      free_reply);
  if (!atom) return true;  // cannot tell: keep the rounded look
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(free_reply)> owner(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom),
                                    nullptr),
      free_reply);
  return !owner || owner->owner != XCB_NONE;
}
#endif

}  // namespace

bool compositing() {
#ifdef TANDREL_HAVE_XCB
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>(); x11 != nullptr) {
      return x11_compositing(x11->connection());
    }
  }
#endif
  return true;  // Wayland and macOS always composite
}

}  // namespace tandrel::shell
