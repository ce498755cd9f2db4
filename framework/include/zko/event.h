#pragma once

#include <cstdint>
#include <string>

#include "zko/referenced.h"

namespace zko {

// Event type numbers.
enum EventType : int32_t {
    kEventTypeNotify = 6,
    kEventTypeComponent = 7,
};

// Base of the events on the host's event bus. The fields are set by the constructors of the
// concrete events; destroying an event releases source, then second, then first.
class Event : public SafeReferenced {
public:
    int32_t domain = 2;
    int32_t priority = 2;
    ref_ptr<SafeReferenced> first;
    ref_ptr<SafeReferenced> second;
    int32_t type = 0;
    ref_ptr<SafeReferenced> source;
    int32_t flags = 0;

    ~Event() override;
    // Virtual operation 2: a one-line description for logs.
    virtual std::string toString() const;

protected:
    Event(int32_t eventType, SafeReferenced* eventSource);
};

// Tells listeners what a service did. Type 6.
class NotifyEvent : public Event {
public:
    NotifyEvent(SafeReferenced* eventSource, int32_t category, int32_t code,
                const std::string& serviceName);
    ~NotifyEvent() override;
    std::string toString() const override;

    int32_t category;
    int32_t code;
    std::string serviceName;
};

// Tells listeners about components and update runs. Type 7, no source.
class ComponentEvent : public Event {
public:
    explicit ComponentEvent(int32_t code);
    ~ComponentEvent() override;
    std::string toString() const override;

    int32_t code;
};

}  // namespace zko
