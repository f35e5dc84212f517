// Test-only access to the client library's insides, for white-box tests and the
// fuzzer (link veltor_interface_static, include "testing/session_access.h").
//
//   veltor_testing::dispatch(text)   feeds one received frame to the dispatch, on
//                                    the calling thread, exactly as the I/O thread does
//   veltor_testing::session()        the session object: its records
//                                    (get_pushed_task_ids, get_finished_task_ids, ...),
//                                    session values, timers and endpoint
//   veltor_protocol::...             the request builders and the secret masking
//
// The session is one per process and its records only grow: tests that share a
// process should use ids of their own and stop the heartbeat a login starts.
#ifndef VELTOR_TESTING_SESSION_ACCESS_H
#define VELTOR_TESTING_SESSION_ACCESS_H

#include <string>

#include "VeltorInterface_p.h"
#include "protocol.h"

namespace veltor_testing {

inline VeltorInterface_p& session() { return *VeltorInterface_p::instance(); }

inline void dispatch(const std::string& text) { session().on_message(text); }

}  // namespace veltor_testing

#endif
