/*
 * Finds, measures, resizes, photographs, clicks and closes another process's window through Xlib.
 * Each public call opens its own display connection, looks the window up again by process id and
 * closes the connection on return, so no window id is kept between calls. Calls that only send
 * requests end with XSync, which makes the server handle them before the connection goes away. The
 * picture functions build on each other: a PNG is made from the RGB samples, which come from an
 * XImage.
 */
#include "tests/support/top_level_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/png_files.h"

namespace test_support {

namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

struct Found {
  Window window = 0;
  WindowSize size;
};

// Gives no id when the property is absent or has another type or shape, so such windows match no
// process.
std::optional<pid_t> pid_of(Display* display, Window window, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<pid_t> pid;
  // Xlib hands back format 32 items as C longs, even where a long has 64 bits, so the value must
  // be read as unsigned long and not as a 32-bit integer.
  if (data && type == XA_CARDINAL && format == 32 && count == 1)
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// The root's viewable children that belong to `pid`: the largest is the
// program's window (toolkits also keep small unmapped helper windows).
std::optional<Found> find(Display* display, pid_t pid) {
  // With True the atom is looked up but not created; None means that no client on this display has
  // ever named it, so no window can carry it.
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
    // An empty optional compares unequal to any pid, so windows without a usable id are skipped
    // here too.
    if (pid_of(display, children[i], pid_atom) != pid) continue;
    const long area = static_cast<long>(attributes.width) * attributes.height;
    // The comparison is strict, so of two windows with equal area the one listed first is kept.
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
  // True from this function means the request was sent; the program may still need time to redraw
  // at the new size.
  XResizeWindow(display.get(), found->window, static_cast<unsigned>(size.width),
                static_cast<unsigned>(size.height));
  XSync(display.get(), False);
  return true;
}

std::optional<WindowPixels> top_level_pixels(pid_t pid, PixelArea area) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  auto found = find(display.get(), pid);
  if (!found) return std::nullopt;
  const int x = std::clamp(area.x, 0, found->size.width);
  const int y = std::clamp(area.y, 0, found->size.height);
  // XGetImage fails with a protocol error when the rectangle leaves the window, so the size is cut
  // to what remains: in a window 800 wide, x 700 with width 200 reads 100 columns. An area with
  // nothing left yields no picture.
  const int width = std::min(area.width, found->size.width - x);
  const int height = std::min(area.height, found->size.height - y);
  if (width <= 0 || height <= 0) return std::nullopt;
  XImage* image = XGetImage(display.get(), found->window, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  WindowPixels pixels{.width = image->width, .height = image->height, .rgb = {}};
  pixels.rgb.reserve(static_cast<std::size_t>(image->width) * image->height * 3);
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // Each mask marks one channel's bits, and its trailing zeros give the shift: 0xff0000 has
      // 16, so pixel 0x123456 yields 0x12 for red. Nothing is scaled, so samples span 0 to 255
      // only when the masks are eight bits wide. The zero test keeps the shift in range for
      // visuals without masks.
      for (unsigned long mask : {image->red_mask, image->green_mask, image->blue_mask})
        pixels.rgb.push_back(
            static_cast<std::uint8_t>((pixel & mask) >> (mask ? std::countr_zero(mask) : 0)));
    }
  XDestroyImage(image);
  return pixels;
}

// Averages the three channels with equal weight. A rectangle wholly outside the picture has no
// pixels and gives 0, the same answer as a black one.
double WindowPixels::mean_brightness(int x, int y, int w, int h) const {
  const int left = std::max(0, x), top = std::max(0, y);
  const int right = std::min(width, x + w), bottom = std::min(height, y + h);
  double sum = 0;
  long count = 0;
  for (int row = top; row < bottom; ++row)
    for (int column = left; column < right; ++column) {
      // Rows are packed without padding: in a picture 100 wide, row 2 and column 3 start at (200 +
      // 3) * 3 = 609.
      const std::size_t at = (static_cast<std::size_t>(row) * width + column) * 3;
      sum += (rgb[at] + rgb[at + 1] + rgb[at + 2]) / 3.0;
      ++count;
    }
  return count ? sum / static_cast<double>(count) : 0;
}

std::optional<std::string> capture_top_level(pid_t pid) {
  auto pixels = top_level_pixels(pid);
  if (!pixels) return std::nullopt;
  // The samples already have the layout an 8-bit RGB PNG needs, so they are moved in unchanged and
  // both palettes stay empty.
  PngSamples png{.width = static_cast<std::uint32_t>(pixels->width),
                 .height = static_cast<std::uint32_t>(pixels->height),
                 .colour_type = 2,  // PNG_COLOR_TYPE_RGB
                 .bit_depth = 8,
                 .interlaced = false,
                 .samples = std::move(pixels->rgb),
                 .palette = {},
                 .palette_alpha = {}};
  return png_bytes(png);
}

bool click_top_level(pid_t pid, int x, int y) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return false;
  auto found = find(display.get(), pid);
  if (!found) return false;
  int root_x = 0, root_y = 0;
  Window child = 0;
  // XTest moves the pointer in root coordinates, so the point inside the window has to be
  // translated first.
  XTranslateCoordinates(display.get(), found->window, DefaultRootWindow(display.get()), x, y,
                        &root_x, &root_y, &child);
  XTestFakeMotionEvent(display.get(), -1, root_x, root_y, CurrentTime);
  // The press and the release are separate events; without the second the button would stay down
  // on the display for later events.
  XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
  XSync(display.get(), False);
  return true;
}

bool close_top_level(pid_t pid) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return false;
  auto found = find(display.get(), pid);
  if (!found) return false;
  const Atom protocols = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display.get(), "WM_DELETE_WINDOW", False);
  Atom* taken = nullptr;
  int count = 0;
  bool takes_delete = false;
  if (XGetWMProtocols(display.get(), found->window, &taken, &count)) {
    for (int i = 0; i < count; ++i) takes_delete = takes_delete || taken[i] == delete_window;
    XFree(taken);
  }
  // A window that does not list WM_DELETE_WINDOW would not be expected to act on the message, so
  // none is sent.
  if (!takes_delete) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = found->window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(delete_window);
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. Success means
  // it was sent, not that the window has closed.
  const bool sent = XSendEvent(display.get(), found->window, False, NoEventMask, &event) != 0;
  XSync(display.get(), False);
  return sent;
}

}  // namespace test_support
