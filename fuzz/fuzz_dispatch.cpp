// Fuzzes the dispatch of frames received from the device service: whatever the
// service sends, the I/O thread must survive it (no crash, no exception, no
// sanitizer report). Printing stays on, with debug mode, so the masking runs too.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "VeltorInterface.h"
#include "VeltorInterface_p.h"

namespace {

// Callbacks that read the text they get to its end, as a caller would.
volatile std::size_t gSink = 0;
void read_text(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    gSink = gSink + n;
}
void on_event() {}
void on_status(int) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The handlers print a line for many frames; keep the fuzzer's own output readable.
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
    debug_mode(true);
    set_networkStatus_callback(on_status);
    set_on_closed_callback(on_event);
    set_login_response_callback(read_text);
    set_logout_response_callback(read_text);
    set_push_task_response_callback(read_text);
    set_task_started_post_callback(read_text);
    set_task_finished_post_callback(read_text);
    set_emit_pluse_response_callback(read_text);
    set_emit_pulse_finished_post_callback(read_text);
    set_pull_tasks_response_callback(read_text);
    set_delete_task_response_callback(read_text);
    set_get_number_of_task_records_response_callback(read_text);
    set_get_task_queue_info_response_callback(read_text);
    set_external_msg_callback(read_text);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    VeltorInterface_p::instance()->on_message(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
