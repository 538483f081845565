/*
 * Keeps an in-memory table of windows with their parent and owner links, stacking order,
 * foreground window and timers. A handle is a table key cast to a pointer and is looked up, not
 * dereferenced, so a stale one is simply not found. The operations on windows take g_mutex
 * themselves, while find and raise rely on their caller holding it. The mutex is not recursive, so
 * a function that holds it must use those helpers and not another locking call.
 */
#include "nmb_os/windows.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include "nmb_os/clock.h"

namespace nmbos {
namespace {

struct Entry {
  WindowRecord record;
  std::map<int, std::pair<unsigned, uint64_t>> timers;  // id -> interval, last start
};

std::mutex g_mutex;
std::map<uintptr_t, Entry> g_windows;
// Keys only grow, so the handle of a destroyed window is not given to a new one.
uintptr_t g_next = 0x1000;
std::vector<uintptr_t> g_zOrder;  // top-level windows, topmost first
uintptr_t g_foreground = 0;
// Each thread has its own active window. destroyWindow can correct only the calling thread's
// value, so getActiveWindow looks the handle up again before returning it.
thread_local Window t_active = nullptr;

uintptr_t key(Window w) { return reinterpret_cast<uintptr_t>(w); }
Window handle(uintptr_t k) { return reinterpret_cast<Window>(k); }

// Caller holds g_mutex.
Entry* find(Window w) {
  auto it = g_windows.find(key(w));
  return it == g_windows.end() ? nullptr : &it->second;
}

// Caller holds g_mutex. Removing k first keeps it in the list once; a key not yet listed is simply
// added, which is how a new window enters the order.
void raise(uintptr_t k) {
  g_zOrder.erase(std::remove(g_zOrder.begin(), g_zOrder.end(), k), g_zOrder.end());
  g_zOrder.insert(g_zOrder.begin(), k);
}

Window addTopLevel(WindowRecord record) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The step is added before use, so the first handle is 0x1010.
  const uintptr_t k = g_next += 0x10;
  g_windows[k].record = std::move(record);
  raise(k);
  return handle(k);
}

}  // namespace

Window createWindow(const std::string& className, const std::string& title, int clientWidth, int clientHeight,
                    Window owner) {
  WindowRecord r;
  r.className = className;
  r.text = title;
  r.owner = owner;
  r.width = clientWidth;
  r.height = clientHeight;
  return addTopLevel(std::move(r));
}

Window createOtherProcessWindow(const std::string& title) {
  WindowRecord r;
  r.className = "OtherProgram";
  r.text = title;
  // With this flag a window can come to the foreground without becoming the thread's active
  // window.
  r.otherProcess = true;
  return addTopLevel(std::move(r));
}

Window createChildWindow(Window parent, const std::string& className, const std::string& text, unsigned style, int id,
                         int x, int y, int width, int height) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Checked before anything is inserted, so a missing parent leaves the table unchanged. A child
  // is not put in g_zOrder, and the functions that raise windows turn children away, which keeps
  // that list to top-level windows.
  if (!find(parent)) return nullptr;
  const uintptr_t k = g_next += 0x10;
  WindowRecord& r = g_windows[k].record;
  r.className = className;
  r.text = text;
  r.parent = parent;
  r.id = id;
  r.style = style;
  r.x = x;
  r.y = y;
  r.width = width;
  r.height = height;
  return handle(k);
}

bool destroyWindow(Window w) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Entry* e = find(w);
  if (!e) return false;
  // Copied now because e dangles once the entry is erased below.
  const Window owner = e->record.owner;
  for (auto it = g_windows.begin(); it != g_windows.end();)
    it = it->second.record.parent == w ? g_windows.erase(it) : std::next(it);
  g_windows.erase(key(w));
  g_zOrder.erase(std::remove(g_zOrder.begin(), g_zOrder.end(), key(w)), g_zOrder.end());
  // The owner inherits the foreground, and below the active state, if it still exists. A null
  // owner has key 0, which is not in the table, so both are then cleared.
  if (g_foreground == key(w)) g_foreground = find(owner) ? key(owner) : 0;
  if (t_active == w) t_active = find(owner) ? owner : nullptr;
  return true;
}

bool isWindow(Window w) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return find(w) != nullptr;
}

std::optional<WindowRecord> windowRecord(Window w) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Entry* e = find(w);
  if (!e) return std::nullopt;
  WindowRecord r = e->record;
  // The ids are rebuilt from the entry's timer map, in ascending order.
  r.timers.clear();
  for (const auto& [id, timer] : e->timers) r.timers.push_back(id);
  return r;
}

std::vector<Window> childWindows(Window parent) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Window> out;
  // Top-level windows have a null parent, so a null argument would otherwise match all of them.
  if (!parent) return out;
  for (const auto& [k, e] : g_windows)
    if (e.record.parent == parent) out.push_back(handle(k));
  return out;
}

std::vector<Window> windowsOfClass(const std::string& className) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Window> out;
  for (const auto& [k, e] : g_windows)
    if (!e.record.parent && e.record.className == className) out.push_back(handle(k));
  return out;
}

bool setWindowText(Window w, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Entry* e = find(w);
  if (e) e->record.text = text;
  return e != nullptr;
}

bool setWindowFont(Window w, const TextFont& font) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Entry* e = find(w);
  if (e) e->record.font = font;
  return e != nullptr;
}

// Returns whether the window was disabled before, not whether the call worked: an unknown window
// and one that was already enabled both give false.
bool enableWindow(Window w, bool enable) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Entry* e = find(w);
  if (!e) return false;
  const bool wasDisabled = !e->record.enabled;
  e->record.enabled = enable;
  return wasDisabled;
}

bool isWindowEnabled(Window w) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Entry* e = find(w);
  return e && e->record.enabled;
}

Window getActiveWindow() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return find(t_active) ? t_active : nullptr;
}

void setActiveWindow(Window w) {
  std::lock_guard<std::mutex> lock(g_mutex);
  t_active = find(w) ? w : nullptr;
}

bool setTimer(Window w, int id, unsigned intervalMs) {
  const uint64_t now = tickCount64();
  std::lock_guard<std::mutex> lock(g_mutex);
  Entry* e = find(w);
  // Setting an id that exists replaces its interval and restarts its count.
  if (e) e->timers[id] = {intervalMs, now};
  return e != nullptr;
}

bool killTimer(Window w, int id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Entry* e = find(w);
  return e && e->timers.erase(id) > 0;
}

std::vector<int> takeDueTimers(Window w) {
  const uint64_t now = tickCount64();
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<int> due;
  Entry* e = find(w);
  if (!e) return due;
  for (auto& [id, timer] : e->timers) {
    // A timer of 100 ms started at 1000 is skipped at 1099 and due at 1100.
    if (now - timer.second < timer.first) continue;
    // Counting restarts from now, not from the due time. If that timer is first polled at 1350 it
    // is reported once, and next at 1450; the missed intervals are dropped.
    timer.second = now;
    due.push_back(id);
  }
  return due;
}

void setForegroundWindow(Window w) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Entry* e = find(w);
  if (!e || e->record.parent) return;
  g_foreground = key(w);
  raise(key(w));
  if (!e->record.otherProcess) t_active = w;
}

Window getForegroundWindow() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return find(handle(g_foreground)) ? handle(g_foreground) : nullptr;
}

bool isOwnProcessWindow(Window w) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Entry* e = find(w);
  return e && !e->record.otherProcess;
}

// Changes the stacking order only; the foreground and active windows stay as they are.
bool raiseWithoutActivating(Window w) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Entry* e = find(w);
  if (!e || e->record.parent) return false;
  raise(key(w));
  return true;
}

std::vector<Window> zOrder() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Window> out;
  for (uintptr_t k : g_zOrder) out.push_back(handle(k));
  return out;
}

}  // namespace nmbos
