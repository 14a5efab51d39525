#pragma once
// The window layer's main thread: GTK's, where every window, dialog and
// web-view call runs. Work from other threads reaches it through its queue.

#include <functional>

namespace platform::web {

// Starts GTK on the calling thread, which becomes the main thread; false
// when no display can be opened.
bool init();
// Runs the main loop until quit().
void run();
// Ends the running loop: at once on the main thread, else through its queue.
void quit();
bool on_main_thread();

// Queues `work` for the main thread; returns at once.
void post(std::function<void()> work);
// Runs `work` on the main thread and waits for it (directly when called
// there). Once the main loop has ended, returns without running it.
void run_on_main(const std::function<void()>& work);
// Queues `work` for the main thread after `milliseconds`.
void post_after(unsigned milliseconds, std::function<void()> work);

// Calls `handler` on the main thread whenever the network's state changes.
void on_network_changed(std::function<void()> handler);

}  // namespace platform::web
