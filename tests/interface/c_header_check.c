/* The public header as a C program sees it: compiles as C, links against the
 * shared library by its soname, and the calls behave without any connection. */
#include <stdio.h>
#include <string.h>

#include "VeltorInterface.h"

static void on_status(int status) { (void)status; }
static void on_message(const char* text) { (void)text; }
static void on_event(void) {}

int main(void) {
    int failures = 0;
    set_networkStatus_callback(on_status);
    set_external_msg_callback(on_message);
    set_on_opened_callback(on_event);
    debug_mode(false);
    if (request_get_task_queue_info() != -1) ++failures;
    if (push_task_request("t", "d", "{}", 1) != -1) ++failures;
    if (get_task_state("none") != 0) ++failures;
    if (strcmp(get_task_result("none"), "") != 0) ++failures;
    if (strcmp(get_emit_pluse_result("none"), "") != 0) ++failures;
    printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
    return failures ? 1 : 0;
}
