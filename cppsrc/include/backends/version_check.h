// Import-time interpreter test: the module runs only under the Python release series it
// was built for ("3.11.x", never "3.110" or "3.1.x").
#pragma once

#include <cstring>
#include <string>

inline bool python_version_accepted(const char* version, const char* series = "3.11") {
    if (version == nullptr || series == nullptr) return false;
    const std::size_t len = std::strlen(series);
    if (std::strncmp(version, series, len) != 0) return false;
    const char next = version[len];
    return !(next >= '0' && next <= '9');
}

// The ImportError text for an interpreter that the test above refuses.
inline std::string python_version_mismatch_message(const char* version, const char* series = "3.11") {
    return std::string("Python version mismatch: module was compiled for Python ") + (series ? series : "") +
           ", but the interpreter version is incompatible: " + (version ? version : "") + ".";
}
