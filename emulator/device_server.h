// Serves a LoggerDevice as the device object "Ezusb-N": a Unix-domain socket
// of that name in the device directory, speaking the request/reply protocol of
// the library's POSIX platform layer. Used in-process by tests and by the
// program vkt-logger-sim.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger_device.h"

namespace vkt::sim {

class DeviceServer {
public:
    // `directory` empty: the platform's device directory.
    DeviceServer(std::shared_ptr<LoggerDevice> device, int slot, std::string directory = {});
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Creates the socket and starts serving. False with a reason in *error.
    bool Start(std::string* error);
    // Stops serving, closes every connection and removes the socket.
    void Stop();

    const std::string& SocketPath() const { return path_; }
    // Connections open at the moment (closed by the host or by Stop).
    int ConnectionCount();
    LoggerDevice& Device() { return *device_; }

private:
    void AcceptLoop();
    void Serve(int fd, std::uint64_t connection);
    void Withdraw();  // removes the socket and drops the connections

    std::shared_ptr<LoggerDevice> device_;
    int slot_;
    std::string directory_;
    std::string path_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex lock_;
    std::condition_variable idle_;
    std::vector<int> connections_;  // open connections, each served by a detached thread
    std::uint64_t accepted_ = 0;    // connections accepted so far; numbers them in the trace
    bool withdrawn_ = false;
    std::atomic<bool> gone_{false};  // withdrawn: connections stop being served
};

}  // namespace vkt::sim
