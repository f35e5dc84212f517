// How a reply's "return_code" number becomes an int. The client library and the
// device runner both read login replies; one rule keeps them agreeing on success.
#ifndef VELTOR_RETURN_CODE_H
#define VELTOR_RETURN_CODE_H

#include <climits>

namespace veltor_reply {

// is_number: the member is present and a JSON number (a boolean is not one).
// The value is truncated toward zero; anything an int cannot hold, NaN included,
// reads as INT_MIN, which is a failure like every other non-zero code.
inline int return_code(bool is_number, double value) {
    if (!is_number || !(value > -2147483649.0 && value < 2147483648.0)) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace veltor_reply

#endif
