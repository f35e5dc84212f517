// The per-thread check behind interruption_point.
#include "engine/interruption.h"

namespace veltor {
namespace {

// Each thread runs its own circuit (the module's parallel parts run on threads of
// their own), so each has its own check.
thread_local interruption_check current_check = nullptr;
thread_local const void* current_context = nullptr;

}  // namespace

interruption_scope::interruption_scope(interruption_check check, const void* context) noexcept
    : previous_check_(current_check), previous_context_(current_context) {
  current_check = check;
  current_context = context;
}

interruption_scope::~interruption_scope() {
  current_check = previous_check_;
  current_context = previous_context_;
}

interruption_check current_interruption_check(const void*& context) noexcept {
  context = current_context;
  return current_check;
}

void interruption_point() {
  if (current_check != nullptr) current_check(current_context);
}

}  // namespace veltor
