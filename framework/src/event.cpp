/*
 * Builds event objects and renders them as short texts for display. The derived classes pass their
 * fixed type to the Event constructor and replace toString with a version showing their own
 * fields.
 */
#include "zko/event.h"

#include <string>

namespace zko {

Event::Event(int32_t eventType, SafeReferenced* eventSource)
    : type(eventType), source(eventSource) {}

// Releases the references in a fixed order, source first, before the members' own destructors run.
Event::~Event() {
    source.reset();
    second.reset();
    first.reset();
}

std::string Event::toString() const {
    return "Event type=" + std::to_string(type);
}

NotifyEvent::NotifyEvent(SafeReferenced* eventSource, int32_t category, int32_t code,
                         const std::string& serviceName)
    : Event(kEventTypeNotify, eventSource),
      category(category),
      code(code),
      serviceName(serviceName) {}

NotifyEvent::~NotifyEvent() = default;

std::string NotifyEvent::toString() const {
    return "NotifyEvent source=" + serviceName + " category=" + std::to_string(category) +
           " code=" + std::to_string(code);
}

// Has no source: the base gets null.
ComponentEvent::ComponentEvent(int32_t code) : Event(kEventTypeComponent, nullptr), code(code) {}

ComponentEvent::~ComponentEvent() = default;

std::string ComponentEvent::toString() const {
    return "ComponentEvent code=" + std::to_string(code);
}

}  // namespace zko
