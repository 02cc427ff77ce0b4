// Two devices of one test that know each other over the loopback: b listens on a port of its own
// and takes a's packets from 10.66.0.1; a sends to that port what is meant for 10.66.0.2.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/wireguard/device.h"
#include "internal/wireguard/key.h"

namespace brevane::wg {

inline void ConnectPair(Device& a, Device& b) {
  Key ka = GenerateKey().value(), kb = GenerateKey().value();
  ASSERT_TRUE(b.Set(fmt::format("private_key={}\nlisten_port=0\npublic_key={}\nallowed_ip=10.66.0.1/32\n",
                                kb.Hex(), ka.Public().Hex()))
                  .has_value());
  ASSERT_TRUE(b.Up().has_value());
  ASSERT_TRUE(a.Set(fmt::format("private_key={}\nlisten_port=0\npublic_key={}\nendpoint=127.0.0.1:{}\n"
                                "allowed_ip=10.66.0.2/32\n",
                                ka.Hex(), kb.Public().Hex(), b.BoundPort()))
                  .has_value());
  ASSERT_TRUE(a.Up().has_value());
}

}  // namespace brevane::wg
