// The per-thread check and wait hooks behind interruption_point and outside_host.
#include "engine/interruption.h"

namespace veltor {
namespace {

// Each thread runs its own work (parts of a "parallel" call run on workers), so each
// has its own hooks; workers have none.
thread_local interruption_check current_check = nullptr;
thread_local const void* current_context = nullptr;
thread_local const host_wait_hooks* current_waits = nullptr;

}  // namespace

interruption_scope::interruption_scope(interruption_check check, const void* context,
                                       const host_wait_hooks* waits) noexcept
    : previous_check_(current_check), previous_context_(current_context), previous_waits_(current_waits) {
  current_check = check;
  current_context = context;
  if (waits != nullptr) current_waits = waits;
}

interruption_scope::~interruption_scope() {
  current_check = previous_check_;
  current_context = previous_context_;
  current_waits = previous_waits_;
}

interruption_check current_interruption_check(const void*& context) noexcept {
  context = current_context;
  return current_check;
}

void interruption_point() {
  if (current_check != nullptr) current_check(current_context);
}

outside_host::outside_host() noexcept : hooks_(current_waits) {
  if (hooks_ != nullptr && hooks_->leave != nullptr && hooks_->enter != nullptr)
    token_ = hooks_->leave();
  else
    hooks_ = nullptr;
}

void outside_host::enter() {
  const host_wait_hooks* hooks = hooks_;
  hooks_ = nullptr;
  if (hooks != nullptr) hooks->enter(token_);
}

outside_host::~outside_host() {
  if (hooks_ != nullptr) hooks_->enter(token_);
}

}  // namespace veltor
