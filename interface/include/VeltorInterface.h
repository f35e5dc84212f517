/* Public C interface of the device-session client library. */
#ifndef VELTOR_INTERFACE_H
#define VELTOR_INTERFACE_H

#define VELTOR_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Placeholder until the session functions land. */
VELTOR_EXPORT void debug_mode(bool on);

#ifdef __cplusplus
}
#endif

#endif
