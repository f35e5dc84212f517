/* A C program that loads the client library with dlopen, logs in to the device
 * emulator (so that the heartbeat runs) and unloads it again: the library's
 * threads must outlive the dlclose without running unmapped code.
 * Usage: interface_dlclose_check LIBRARY EMULATOR */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "VeltorInterface.h"

typedef void (*connect_fn)(const char*, unsigned short);
typedef int (*login_fn)(const char*, const char*);
typedef void (*set_event_fn)(event_callback);
typedef void (*set_message_fn)(message_callback);

static atomic_int opened;
static atomic_int logged_in;

/* I/O thread of the library. */
static void on_opened(void) { atomic_store(&opened, 1); }
/* I/O thread of the library. */
static void on_login(const char* text) {
    if (strstr(text, "\"return_code\":0") || strstr(text, "\"return_code\": 0")) atomic_store(&logged_in, 1);
}

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Polls flag every 10 ms for at most limit_ms. */
static int wait_flag(atomic_int* flag, long limit_ms) {
    for (long waited = 0; waited < limit_ms; waited += 10) {
        if (atomic_load(flag)) return 1;
        pause_ms(10);
    }
    return atomic_load(flag);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY EMULATOR\n", argv[0]);
        return 2;
    }
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return 2;
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        close(to_child[1]);
        close(from_child[0]);
        execl(argv[2], argv[2], "--port", "0", "--quiet", "--exit-on-eof", (char*)NULL);
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);

    /* "device_emulator listening on 127.0.0.1:PORT" */
    char line[256];
    size_t used = 0;
    while (used + 1 < sizeof line) {
        const ssize_t n = read(from_child[0], line + used, 1);
        if (n <= 0 || line[used] == '\n') break;
        ++used;
    }
    line[used] = '\0';
    const char* colon = strrchr(line, ':');
    const int port = colon ? atoi(colon + 1) : 0;
    int failed = 0;
    if (port <= 0) {
        fprintf(stderr, "no port from the emulator: '%s'\n", line);
        failed = 1;
    }

    void* lib = failed ? NULL : dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!failed && !lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        failed = 1;
    }
    if (!failed) {
        connect_fn connect_to = (connect_fn)dlsym(lib, "connect_to_server");
        login_fn login = (login_fn)dlsym(lib, "request_login");
        set_event_fn set_opened = (set_event_fn)dlsym(lib, "set_on_opened_callback");
        set_message_fn set_login = (set_message_fn)dlsym(lib, "set_login_response_callback");
        if (!connect_to || !login || !set_opened || !set_login) {
            fprintf(stderr, "missing symbol\n");
            failed = 1;
        } else {
            set_opened(on_opened);
            set_login(on_login);
            connect_to("127.0.0.1", (unsigned short)port);
            if (!wait_flag(&opened, 10000) || login("alice", "secret") != 0 || !wait_flag(&logged_in, 10000)) {
                fprintf(stderr, "no login\n");
                failed = 1;
            }
            /* Heartbeats are running now. */
            pause_ms(1500);
        }
        dlclose(lib);
        /* Long enough for several heartbeat ticks and reconnect-free I/O. */
        pause_ms(2500);
    }

    close(to_child[1]); /* the emulator exits at the end of its input */
    int status = 0;
    waitpid(child, &status, 0);
    printf("%s\n", failed ? "failed" : "survived dlclose");
    return failed;
}
