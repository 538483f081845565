// Process-wide named events. The table lives in this shared library, so every
// module of the process that links it sees one table.
#include "nmb_os/named_event.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace nmbos {
namespace {

struct EventObject {
  bool manualReset = true;
  bool signalled = false;
  int handles = 0;
};

struct EventTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<EventObject>> byName;
  // Handles not yet closed. They belong to the process, as the system's do,
  // not to the module that opened them: one kept open for the life of the
  // process by a plug-in the host then unloads is still held here.
  std::set<NamedEvent*> open;
};

EventTable& table() {
  // Never destroyed: handles may be closed from static destructors of other
  // modules after this library's statics are gone.
  static EventTable* t = new EventTable;
  return *t;
}

}  // namespace

struct NamedEvent {
  std::string name;
  std::shared_ptr<EventObject> object;
};

NamedEvent* createNamedEvent(const char* name, bool manualReset, bool initiallySignalled,
                             bool* alreadyExisted) {
  if (alreadyExisted) *alreadyExisted = false;
  if (!name || !*name) return nullptr;
  EventTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto& slot = t.byName[name];
  if (slot) {
    if (alreadyExisted) *alreadyExisted = true;
  } else {
    slot = std::make_shared<EventObject>();
    slot->manualReset = manualReset;
    slot->signalled = initiallySignalled;
  }
  ++slot->handles;
  auto* handle = new NamedEvent{name, slot};
  t.open.insert(handle);
  return handle;
}

NamedEvent* openNamedEvent(const char* name) {
  if (!name || !*name) return nullptr;
  EventTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.byName.find(name);
  if (it == t.byName.end()) return nullptr;
  ++it->second->handles;
  auto* handle = new NamedEvent{name, it->second};
  t.open.insert(handle);
  return handle;
}

void closeNamedEvent(NamedEvent* handle) {
  if (!handle) return;
  EventTable& t = table();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (--handle->object->handles == 0) t.byName.erase(handle->name);
    t.open.erase(handle);
  }
  delete handle;
}

void setNamedEvent(NamedEvent* handle) {
  if (!handle) return;
  std::lock_guard<std::mutex> lock(table().mutex);
  handle->object->signalled = true;
}

void resetNamedEvent(NamedEvent* handle) {
  if (!handle) return;
  std::lock_guard<std::mutex> lock(table().mutex);
  handle->object->signalled = false;
}

bool isNamedEventSignalled(NamedEvent* handle) {
  if (!handle) return false;
  std::lock_guard<std::mutex> lock(table().mutex);
  return handle->object->signalled;
}

}  // namespace nmbos
