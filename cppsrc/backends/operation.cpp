// Pulse record constructors and their JSON form.
#include "backends/operation.h"

Operation::Operation(const char* type, int timeslot, int qubitIndex)
    : qubitIndex(qubitIndex), timeslot(timeslot), type(type) {}
Operation::Operation(const char* type, int timeslot, int qubitIndex, double angle)
    : angle(angle), qubitIndex(qubitIndex), timeslot(timeslot), type(type) {}
Operation::Operation(const char* type, int timeslot, int controlQubit, int qubitIndex)
    : controlQubit(controlQubit), qubitIndex(qubitIndex), timeslot(timeslot), type(type) {}
Operation::Operation(const char* type, int timeslot, int controlQubit, int controlQubit2, int qubitIndex)
    : controlQubit(controlQubit), controlQubit2(controlQubit2), qubitIndex(qubitIndex),
      timeslot(timeslot), type(type) {}

std::string Operation::to_string() const { return {}; }
