// 16-bit stereo WAV files for the tests that feed vantle-send or read what vantle-relay
// recorded, read and written through libsndfile rather than the tools' own code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace vantle::test {

using StereoFrame = std::pair<std::int16_t, std::int16_t>;  // (left, right)

// Writes `frames` as 16-bit PCM at `rate`. Throws std::runtime_error.
void write_stereo_wav(const std::filesystem::path& path, const std::vector<StereoFrame>& frames, int rate = 48000);

// The frames of a 16-bit stereo file; none when it cannot be opened as one.
std::vector<StereoFrame> read_stereo_wav(const std::filesystem::path& path);

}  // namespace vantle::test
