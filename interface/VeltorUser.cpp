// Account and task-queue functions of the client library.
#include "VeltorInterface.h"

extern "C" {
int request_login(const char*, const char*) { return -1; }
int request_logout(const char*) { return -1; }
int request_pull_tasks(int, const char*) { return -1; }
int request_delete_task(const char*) { return -1; }
int request_get_number_of_task_records(const char*) { return -1; }
int request_get_task_queue_info(void) { return -1; }
void set_login_response_callback(message_callback) {}
void set_logout_response_callback(message_callback) {}
void set_task_started_post_callback(message_callback) {}
void set_pull_tasks_response_callback(message_callback) {}
void set_delete_task_response_callback(message_callback) {}
void set_get_number_of_task_records_response_callback(message_callback) {}
void set_get_task_queue_info_response_callback(message_callback) {}
}
