#pragma once
// Relay keys for tests: every byte the same.
#include <cstdint>

#include "relay/protocol.h"

namespace tovix::endpoint::test_keys {

inline relay_proto::Key key(std::uint8_t b) {
  relay_proto::Key k;
  k.fill(b);
  return k;
}

}  // namespace tovix::endpoint::test_keys
