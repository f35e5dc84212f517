// Lets the host end a long run early (Ctrl-C in the Python module): the engine calls
// the check installed on its running thread before each step of a run.
#pragma once

namespace veltor {

// A check throws to end the run; the run's owner then discards its half-done state.
using interruption_check = void (*)(const void* context);

// Installs `check` (called with `context`) on the calling thread for the life of the
// scope, and puts back the one it replaced afterwards. Without a scope the engine
// checks nothing.
class interruption_scope {
 public:
  interruption_scope(interruption_check check, const void* context) noexcept;
  ~interruption_scope();
  interruption_scope(const interruption_scope&) = delete;
  interruption_scope& operator=(const interruption_scope&) = delete;

 private:
  interruption_check previous_check_;
  const void* previous_context_;
};

// Runs the calling thread's check, if one is installed; may throw whatever it throws.
void interruption_point();

// The check installed on the calling thread now (null when none) and its context, for
// a scope that wraps it.
interruption_check current_interruption_check(const void*& context) noexcept;

}  // namespace veltor
