// Pulse record constructors and their JSON form.
#include "backends/operation.h"

#include <cstdio>
#include <locale>
#include <sstream>

Operation::Operation(const char* type, int timeslot, int qubitIndex)
    : qubitIndex(qubitIndex), timeslot(timeslot), type(type) {}
Operation::Operation(const char* type, int timeslot, int qubitIndex, double angle)
    : angle(angle), qubitIndex(qubitIndex), timeslot(timeslot), type(type) {}
Operation::Operation(const char* type, int timeslot, int controlQubit, int qubitIndex)
    : controlQubit(controlQubit), qubitIndex(qubitIndex), timeslot(timeslot), type(type) {}
Operation::Operation(const char* type, int timeslot, int controlQubit, int controlQubit2, int qubitIndex)
    : controlQubit(controlQubit), controlQubit2(controlQubit2), qubitIndex(qubitIndex),
      timeslot(timeslot), type(type) {}

namespace {

// Gate names come from the caller's graph; a quote, backslash or control
// character in one would otherwise break (or inject members into) the program.
void write_json_string(std::ostringstream& out, const std::string& text) {
    out << '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out << "\\\""; break;
        case '\\': out << "\\\\"; break;
        case '\n': out << "\\n"; break;
        case '\r': out << "\\r"; break;
        case '\t': out << "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out << escaped;
            } else {
                out << static_cast<char>(c);
            }
        }
    }
    out << '"';
}

}  // namespace

// The device parses these objects itself, so the member order and the number
// format (a default stream: six significant digits, "%g") stay fixed.
std::string Operation::to_string() const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "{\"angle\":" << angle << ",\"controlQubit\":" << controlQubit
        << ",\"controlQubit2\":" << controlQubit2 << ",\"delay\":" << delay
        << ",\"qubitIndex\":" << qubitIndex << ",\"timeslot\":" << timeslot
        << ",\"type\":";
    write_json_string(out, type);
    out << '}';
    return out.str();
}
