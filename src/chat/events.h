#pragma once
// The hub event task: the only consumer of the hub's event queue. It greets
// new connections, tells agents when a visitor's page has gone, and relays
// typing notices between a visitor and an agent.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "hub/hub.h"

namespace chat {

// Starts the event task thread (once); it runs for the life of the process.
void StartHubEvents();

// For the stop: events handled so far (the waits' own marks not counted), and
// a wait until the event task has handled every event queued before the call
// (false when `deadline` came first).
uint64_t HubEventsHandled();
bool DrainHubEvents(std::chrono::steady_clock::time_point deadline);

// One event as the task handles it; a failure is printed, never thrown.
void HandleHubEvent(const hub::Event& ev);
// A connection that ended, or a browser's own "level" frame: a visitor who
// has gone is announced to its agents ("visiter_level", on the hub's side
// pool, never on the event task itself).
void level(const hub::Event& ev);
// The visitor id that a "level" event announces as gone, if any.
std::optional<std::string> DepartedVisiter(const hub::Event& ev);
// A typing notice, relayed to the other party of the conversation.
void inputIng(const hub::Event& ev);

}  // namespace chat
