// The user-space TCP/IP stack of a device: one network interface with one local address on the
// process's lwIP, whose packets travel through the device, and TCP connections out of it.
//
// A Netstack and its connections may be used from any thread; a TcpConn is read by one thread and
// written by one thread at a time.

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>

#include "internal/base/error.h"
#include "internal/wireguard/prefix.h"

namespace brevane::wg {

class TcpConn {
 public:
  virtual ~TcpConn() = default;
  // Up to out.size() bytes, 0 at the end of the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> out) = 0;
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
  // Ends our direction of the stream; the other goes on.
  virtual void CloseWrite() = 0;
  // Ends the connection; a blocked Read or Write returns.
  virtual void Close() = 0;
  // Sends TCP keep-alive probes after idle without a segment from the peer, every interval, and
  // gives the connection up once count of them go unanswered.
  virtual void KeepAlive(std::chrono::milliseconds idle, std::chrono::milliseconds interval, int count) = 0;
  // The stack gave the connection up on its own: its peer left keep-alive probes or
  // retransmissions unanswered (not a reset of the peer's, a close, or the stack's Shutdown).
  virtual bool GaveUp() const = 0;
};

class Netstack {
 public:
  // output receives each IP packet the stack sends, on the stack's threads.
  static base::Result<std::unique_ptr<Netstack>> Create(const IpAddr& local, int mtu,
                                                        std::function<void(std::span<const uint8_t>)> output);
  virtual ~Netstack() = default;
  // Removes the interface: its connections fail, and later packets are dropped.
  virtual void Shutdown() = 0;
  // A burst of IP packets for the stack, taken in under one lock. Once the burst is in, the
  // acknowledgements it owes leave at once (not at the stack's delayed-ACK timer, up to 250 ms
  // later, which a peer's sender holding back a short segment would wait for) and each reader
  // with new bytes and each writer with room again is woken once.
  virtual void Input(std::span<const std::span<const uint8_t>> packets) = 0;
  // As Input, but for a receiver that will look for more packets at once: a connection with the
  // wide window whose data in the burst ended on a full-sized segment without PSH (its sender has
  // more on the way) keeps its acknowledgement for the next burst, as long as less than a stride
  // (a quarter of its window, at most 64 KiB) is unacknowledged. Answers whether any is kept;
  // ReleaseAcks sends them, and must follow soon (the receiver's short wait for more packets).
  virtual bool InputHolding(std::span<const std::span<const uint8_t>> packets) = 0;
  virtual void ReleaseAcks() = 0;
  // A TCP connection to the target, within the timeout.
  virtual base::Result<std::unique_ptr<TcpConn>> Dial(const IpPort& target,
                                                      std::chrono::milliseconds timeout) = 0;
};

}  // namespace brevane::wg
