// The user-space WireGuard device: peers with their handshakes, sessions and timers, the UDP socket,
// and WireGuard's cross-platform configuration text (set and get).
//
// All methods may be called from any thread. The device runs two threads of its own once up (the
// receiver and the timers); `deliver` is called on the receiver thread with no lock held.

#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brevane::wg {

// While one is open on a thread, the datagrams that devices send from that thread wait and leave
// together (one sendmmsg) when the outermost one closes, or as soon as a batch is full. A thread
// that sends several packets in a row (a burst of TCP segments, the answers to a burst of
// received packets) opens one around them.
class SendBatch {
 public:
  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;
};

class Device {
 public:
  struct Options {
    // The decrypted IP packets of one burst received from the peers, in the order they came, for
    // the TCP/IP stack; they lie in the receiver's buffers, valid until the call returns.
    std::function<void(std::span<const std::span<const uint8_t>>)> deliver;
    // Optional, in place of deliver: a burst for a stack that may keep the acknowledgements of a
    // stream whose sender has more on the way, answering whether it keeps any. The receiver then
    // waits a moment (kAckHold) for more datagrams, whose burst may acknowledge them together, and
    // calls release when none came.
    std::function<bool(std::span<const std::span<const uint8_t>>)> deliver_holding = nullptr;
    std::function<void()> release = nullptr;
    // The device's error messages.
    std::function<void(const std::string&)> log_error;
  };
  static std::unique_ptr<Device> Create(Options options);

  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies key=value lines of the configuration protocol; an unknown key or value is an error,
  // and the lines before it stay applied.
  virtual base::Status Set(std::string_view text) = 0;
  // The device's settings and its peers' state as key=value lines.
  virtual base::Result<std::string> Get() = 0;
  // Opens the UDP port and starts the device's threads.
  virtual base::Status Up() = 0;
  // Stops the threads and closes the port; final.
  virtual void Close() = 0;
  // An IP packet from the stack: encrypted to the peer whose allowed addresses hold its destination.
  virtual void Send(std::span<const uint8_t> ip_packet) = 0;
  // The UDP port the device is bound to (0 before Up).
  virtual int BoundPort() const = 0;

 protected:
  Device() = default;
};

}  // namespace brevane::wg
