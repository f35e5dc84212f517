// Lets the host end a long run early (Ctrl-C in the Python module) and step aside while
// the engine waits for other work: the engine calls the hooks installed on its running
// thread before each step of a run and around each wait that other callers must end.
#pragma once

namespace veltor {

// A check throws to end the run; the run's owner then discards its half-done state.
using interruption_check = void (*)(const void* context);

// What the host holds while it calls the engine and must let go of while the engine
// waits for another caller (the Python interpreter's lock: the other caller may need it
// to finish). leave() returns a token that enter() takes back. enter() throws nothing,
// but may end the thread where the host is ending (an interpreter that exits ends its
// threads as they ask for its lock back), which unwinds the thread's stack.
struct host_wait_hooks {
  void* (*leave)() noexcept = nullptr;
  void (*enter)(void* token) = nullptr;
};

// Installs `check` (called with `context`) and, where given, `waits` on the calling
// thread for the life of the scope, and puts back what it replaced afterwards. Without
// a scope the engine checks nothing and holds nothing while it waits.
class interruption_scope {
 public:
  interruption_scope(interruption_check check, const void* context,
                     const host_wait_hooks* waits = nullptr) noexcept;
  ~interruption_scope();
  interruption_scope(const interruption_scope&) = delete;
  interruption_scope& operator=(const interruption_scope&) = delete;

 private:
  interruption_check previous_check_;
  const void* previous_context_;
  const host_wait_hooks* previous_waits_;
};

// Runs the calling thread's check, if one is installed; may throw whatever it throws.
void interruption_point();

// The check installed on the calling thread now (null when none) and its context, for
// a scope that wraps it.
interruption_check current_interruption_check(const void*& context) noexcept;

// From its making until enter(), the calling thread holds nothing of the host's: a
// wait that another caller must end goes in between. Nothing there may call back into
// the host, interruption_point() included. Hold no lock across it that the host's
// threads may want while they hold what it gave back, since taking that back may wait
// for them. enter() is called on the way out, outside any destructor and any frame
// that must not unwind (see host_wait_hooks); the destructor enters only where an
// exception left first.
class outside_host {
 public:
  outside_host() noexcept;
  void enter();
  ~outside_host();
  outside_host(const outside_host&) = delete;
  outside_host& operator=(const outside_host&) = delete;

 private:
  const host_wait_hooks* hooks_;
  void* token_ = nullptr;
};

}  // namespace veltor
