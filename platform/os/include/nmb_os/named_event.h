// Named events: one process-wide table shared by every module loaded into the
// process (this library is shared), so two plug-ins that create the same name
// get the same event, as with CreateEventA on Windows.
#pragma once

#include <cstdint>

namespace nmbos {

struct NamedEvent;  // opaque; one per handle, several handles per name

// Creates the event `name`, or opens it when it exists already (then the
// initial state is ignored). *alreadyExisted (when non-null) tells which, like
// GetLastError() == ERROR_ALREADY_EXISTS after CreateEventA. Returns null for
// a null or empty name. The event lives while at least one handle is open.
NamedEvent* createNamedEvent(const char* name, bool manualReset, bool initiallySignalled,
                             bool* alreadyExisted);
// Opens an existing event; null when no event of that name is open.
NamedEvent* openNamedEvent(const char* name);
// Closes one handle; null is ignored.
void closeNamedEvent(NamedEvent* handle);

void setNamedEvent(NamedEvent* handle);
void resetNamedEvent(NamedEvent* handle);
// Signalled state without waiting (an auto-reset event is not consumed).
bool isNamedEventSignalled(NamedEvent* handle);

}  // namespace nmbos
