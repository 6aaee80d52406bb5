#include "hub/side.h"

#include <exception>
#include <mutex>
#include <string>

#include "utils/guard.h"
#include "utils/sync.h"

namespace hub {
namespace {

std::mutex runner_mu;
std::function<void(std::function<void()>)> runner;

void Guarded(const std::function<void()>& fn) {
  utils::Guard("hub side task", fn);
}

}  // namespace

void RunSide(std::function<void()> fn) {
  std::function<void(std::function<void()>)> custom;
  {
    std::lock_guard lock(runner_mu);
    custom = runner;
  }
  if (custom) {
    custom([fn = std::move(fn)] { Guarded(fn); });
    return;
  }
  // The event task never waits for a pool, nor takes the work on itself (it
  // reads the database): with the pool full, the notice is dropped and counted.
  utils::Go("hub side task", utils::WhenFull::kDrop, [fn = std::move(fn)] { Guarded(fn); });
}

void SetSideRunner(std::function<void(std::function<void()>)> r) {
  std::lock_guard lock(runner_mu);
  runner = std::move(r);
}

}  // namespace hub
