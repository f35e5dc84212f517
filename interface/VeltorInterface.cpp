// Connection, task, pulse, pass-through and debug functions of the client library.
#include "VeltorInterface.h"

extern "C" void debug_mode(bool) {}
