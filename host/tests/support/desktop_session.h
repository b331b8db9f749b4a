#pragma once

// A private desktop for running Korvel as real processes: a virtual display
// (Xvfb) on a free number, a stand-in tray manager that owns the display's
// tray selection (all Qt asks of a tray before it docks an icon there), child
// processes ended on a bounded wait, and look-ups of a process's main window.
// Shared by the process tests and the hand-over benchmark.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

// Last: Xlib's macros (None, Status, Success) break many headers included later.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace korvel::testing {

using namespace std::chrono_literals;

// Xvfb on a display number it picks itself, and a connection to it.
class VirtualDisplay {
 public:
  // Empty `error()` when the display is up.
  VirtualDisplay() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      error_ = "pipe failed";
      return;
    }
    server_.emplace(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(pipeFds[1]),
                                 "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        std::vector<std::string>{});
    ::close(pipeFds[1]);
    pollfd entry{pipeFds[0], POLLIN, 0};
    char text[16] = {};
    // The first start on a new machine can take several seconds.
    const bool ready = ::poll(&entry, 1, 30000) == 1 && ::read(pipeFds[0], text, 15) > 0;
    ::close(pipeFds[0]);
    if (!ready) {
      error_ = "the virtual display (Xvfb, package xvfb) did not start";
      return;
    }
    name_ = std::string(":") + std::to_string(std::atoi(text));
    // Windows of the program under test come and go between a query of the
    // tree and a read of their properties; Xlib's default handler ends the
    // whole test on the resulting BadWindow. The calls report failure instead.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    x_ = XOpenDisplay(name_.c_str());
    if (x_ == nullptr) error_ = "cannot connect to the virtual display " + name_;
  }
  ~VirtualDisplay() {
    releaseTray();
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  // Owns the tray selection of screen 0 and announces it, as a tray manager does.
  void provideTray() {
    if (trayOwner_ != 0) return;
    trayOwner_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(x_, selection, trayOwner_, CurrentTime);
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = DefaultRootWindow(x_);
    announce.xclient.message_type = XInternAtom(x_, "MANAGER", False);
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(selection);
    announce.xclient.data.l[2] = static_cast<long>(trayOwner_);
    XSendEvent(x_, DefaultRootWindow(x_), False, StructureNotifyMask, &announce);
    XSync(x_, False);
  }
  // Whether an icon asked the tray to dock it (the tray protocol's request,
  // which comes to the window that owns the selection) within `limit`.
  bool dockRequested(std::chrono::milliseconds limit) {
    const Atom opcode = XInternAtom(x_, "_NET_SYSTEM_TRAY_OPCODE", False);
    return trayOwner_ != 0 &&
           waitUntil(
               [&] {
                 XEvent event{};
                 while (XCheckTypedWindowEvent(x_, trayOwner_, ClientMessage, &event)) {
                   if (event.xclient.message_type == opcode && event.xclient.data.l[1] == 0) {
                     return true;
                   }
                 }
                 return false;
               },
               limit);
  }
  void releaseTray() {
    if (trayOwner_ == 0) return;
    XDestroyWindow(x_, trayOwner_);
    XSync(x_, False);
    trayOwner_ = 0;
  }

  // The main window of process `pid`: a top-level window titled "Korvel"
  // whose _NET_WM_PID is that process; 0 when there is none.
  Window windowOf(pid_t pid) {
    Window rootWindow = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &rootWindow, &parent, &children, &count)) return 0;
    const Atom pidAtom = XInternAtom(x_, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count && found == 0; ++i) {
      char* title = nullptr;
      const bool titled =
          XFetchName(x_, children[i], &title) && title != nullptr && std::string(title) == "Korvel";
      if (title != nullptr) XFree(title);
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (titled &&
          XGetWindowProperty(x_, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                             &items, &after, &data) == Success &&
          data != nullptr && items == 1 &&
          static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        found = children[i];
      }
      if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  bool viewable(pid_t pid) {
    const Window window = windowOf(pid);
    XWindowAttributes attributes{};
    return window != 0 && XGetWindowAttributes(x_, window, &attributes) &&
           attributes.map_state == IsViewable;
  }
  // Holds the input focus (no window manager runs, so focus is activation).
  bool focused(pid_t pid) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x_, &focus, &revert);
    const Window window = windowOf(pid);
    return window != 0 && focus == window;
  }
  // The window manager's close button.
  bool closeWindow(pid_t pid) {
    const Window window = windowOf(pid);
    if (window == 0) return false;
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, window, False, NoEventMask, &close);
    XSync(x_, False);
    return true;
  }
  // Moves the input focus away, as another program's window would take it.
  void focusElsewhere() {
    XSetInputFocus(x_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(x_, False);
  }

 private:
  std::optional<Process> server_;
  std::string error_;
  std::string name_;
  Display* x_ = nullptr;
  Window trayOwner_ = 0;
};

}  // namespace korvel::testing
