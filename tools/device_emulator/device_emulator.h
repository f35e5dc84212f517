// A loopback WebSocket server that plays the NMR device's task service, for tests
// and demos: it answers the client's requests, runs pushed pulse programs on the
// engine, records every frame it receives and can be told to misbehave.
#ifndef VELTOR_DEVICE_EMULATOR_H
#define VELTOR_DEVICE_EMULATOR_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator_options.h"

namespace veltor_emulator {

// One frame as the emulator received it from a client.
struct ReceivedFrame {
    int connection = 0;  // emulator's own number of the connection, from 1
    bool binary = false;
    std::string text;    // payload exactly as received
};

// The received frames are kept for the test API, newest last, within these bounds
// (the oldest go first; the newest frame is always kept, whatever its size).
constexpr std::size_t kMaxKeptFrames = 10000;
constexpr std::size_t kMaxKeptFrameBytes = 16u << 20;

class DeviceEmulator {
public:
    explicit DeviceEmulator(EmulatorOptions options = EmulatorOptions());
    ~DeviceEmulator();
    DeviceEmulator(const DeviceEmulator&) = delete;
    DeviceEmulator& operator=(const DeviceEmulator&) = delete;

    // Binds 127.0.0.1 and starts serving on a thread of its own. Returns the port
    // (the chosen one when the options ask for port 0). After stop(), start() again
    // listens on the same port as before. Throws std::runtime_error when it cannot bind.
    unsigned short start();
    // Stops listening and drops every connection without a close frame (as a
    // crashed service would). Task and session records survive for the next start().
    void stop();
    bool running() const;
    unsigned short port() const;

    // Changes options while serving (the port is not affected).
    void update_options(const std::function<void(EmulatorOptions&)>& change);

    // --- what the clients sent ------------------------------------------------
    std::vector<ReceivedFrame> frames() const;
    // Text frames whose "msg_id" is msgId, in order of arrival.
    std::vector<std::string> frames_with_id(const std::string& msgId) const;
    // Waits until at least count frames with msgId have arrived; false on timeout.
    bool wait_for_frames(const std::string& msgId, std::size_t count,
                         std::chrono::milliseconds timeout) const;
    // Waits until at least count connections have been opened since construction.
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t connections_opened() const;
    std::size_t open_connections() const;
    // Waits until exactly count connections are open; false on timeout.
    bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_frames();

    // --- acting on the newest open connection ---------------------------------
    // Each returns false when no connection is open.
    bool send_text(const std::string& text);
    bool send_binary(const std::string& payload);
    bool close_newest(std::uint16_t code, const std::string& reason);
    bool drop_newest();  // TCP closed without a close frame

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Copy of a frame for the log: one line, string values of "password" and
// "session_id" replaced by "***". A frame that is not JSON is shown with its line
// breaks escaped and the same values masked wherever they can be told apart.
std::string log_line_of(const std::string& text);

}  // namespace veltor_emulator

#endif
