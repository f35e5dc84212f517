// One NMR pulse record: gate name, time slot, operands and angle, written as
// the compact JSON object the device's pulse program is made of.
#ifndef VELTOR_BACKENDS_OPERATION_H
#define VELTOR_BACKENDS_OPERATION_H

#include <string>

class Operation {
public:
    Operation() = default;
    Operation(const char* type, int timeslot, int qubitIndex);
    Operation(const char* type, int timeslot, int qubitIndex, double angle);
    Operation(const char* type, int timeslot, int controlQubit, int qubitIndex);
    Operation(const char* type, int timeslot, int controlQubit, int controlQubit2, int qubitIndex);

    std::string to_string() const;

    double angle = 0;
    int controlQubit = -1;
    int controlQubit2 = -1;
    int delay = 0;
    int qubitIndex = -1;
    int timeslot = 0;
    std::string type;
};

#endif
