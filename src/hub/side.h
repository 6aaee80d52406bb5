#pragma once
// Side work of the hub's event task (notices that touch the database and push
// to agents): runs on the side-work pool so the event queue never waits for it.
#include <functional>

namespace hub {

// Runs fn on the side pool; a failure inside it is printed and dropped. Never
// waits: when the pool is full, fn is dropped and counted (the event task must
// neither wait nor read the database itself).
void RunSide(std::function<void()> fn);
// Replaces the runner (tests run side work inline); nullptr restores the pool.
void SetSideRunner(std::function<void(std::function<void()>)> runner);

}  // namespace hub
