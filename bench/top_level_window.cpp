/*
 * Finds a process's largest viewable window among the direct children of the X root, then reports
 * its size or requests a new one. Each public call opens its own display connection, repeats the
 * search and closes the connection on return, so no window handle is kept between calls. Without a
 * display or a match, the result is empty or false.
 */
#include "bench/top_level_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace bench {

namespace {

// unique_ptr skips its deleter for null, so a failed XOpenDisplay never reaches XCloseDisplay.
struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

struct Found {
  Window window = 0;
  WindowSize size;
};

std::optional<pid_t> pid_of(Display* display, Window window, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<pid_t> pid;
  // Xlib hands back format 32 items as C longs, even where a long has 64 bits, hence the read
  // through unsigned long.
  if (data && type == XA_CARDINAL && format == 32 && count == 1)
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// The root's viewable children that belong to `pid`: the largest is the
// browser's window (toolkits also keep small unmapped helper windows).
std::optional<Found> find(Display* display, pid_t pid) {
  // True means look up without creating: None shows that no such property name exists on this
  // server.
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return std::nullopt;
  std::optional<Found> best;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable) continue;
    // An empty optional compares unequal to any pid, so windows without the property are skipped
    // too.
    if (pid_of(display, children[i], pid_atom) != pid) continue;
    const long area = static_cast<long>(attributes.width) * attributes.height;
    // Strictly larger, so the first of two equal areas stays; 800x600 (480,000) replaces 200x200
    // (40,000).
    if (!best || area > static_cast<long>(best->size.width) * best->size.height)
      best = Found{children[i], {attributes.width, attributes.height}};
  }
  if (children) XFree(children);
  return best;
}

}  // namespace

std::optional<WindowSize> top_level_size(pid_t pid) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  auto found = find(display.get(), pid);
  if (!found) return std::nullopt;
  return found->size;
}

bool resize_top_level(pid_t pid, WindowSize size) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return false;
  auto found = find(display.get(), pid);
  if (!found) return false;
  XResizeWindow(display.get(), found->window, static_cast<unsigned>(size.width),
                static_cast<unsigned>(size.height));
  // The resize is only queued until this sends it and waits for the server to process it, before
  // the connection closes.
  XSync(display.get(), False);
  return true;
}

}  // namespace bench
