// Diagnostic lines of the client library: one write per line, flushed at once,
// so that lines from the I/O, timer and caller threads never interleave.
#ifndef VELTOR_CONSOLE_H
#define VELTOR_CONSOLE_H

#include <ostream>
#include <string>

inline void print_line(std::ostream& out, const std::string& line) {
    out << (line + "\n") << std::flush;
}

#endif
