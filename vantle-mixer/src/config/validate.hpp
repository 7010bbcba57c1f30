// Cross-field rules of a configuration that its reader cannot check member by
// member: unique names, ingest slot ranges, local sink bus names, plugin ranges, and
// the sizes that decide how much memory a `Mixer` takes.
#pragma once

#include <cstdint>

#include "config/config.hpp"
#include "util/error.hpp"

namespace vantle::config {

// The most ingest slots. Each slot has a ring of its own (40 KB at the default block
// size, 4 MB at the largest), so the count is what bounds that memory.
inline constexpr std::uint64_t kMaxSlotCount = 1024;
// The longest block: an AUDIO packet carries 4 bytes per frame after a 9-byte header
// and must fit one UDP datagram (65507 bytes), or no relay would ever receive one.
inline constexpr std::uint16_t kMaxBroadcastFrames = 16374;
// The longest jitter buffer: half a second is already far more latency than a live
// guest can take.
inline constexpr std::uint64_t kMaxJitterMs = 500;

// The first violated rule as a message without context, or nothing when valid.
Status validate_config(const Config& config);

}  // namespace vantle::config
