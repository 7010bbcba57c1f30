/*
 * Writes and reads 16-bit stereo WAV through libsndfile. Writing interleaves each (left, right)
 * pair into one short buffer and writes it in a single call. Reading accepts only two-channel
 * 16-bit PCM and yields nothing for anything else.
 */
#include "support/wav_file.hpp"

#include <sndfile.h>

#include <stdexcept>
#include <string>

namespace vantle::test {

void write_stereo_wav(const std::filesystem::path& path, const std::vector<StereoFrame>& frames, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // sf_strerror(nullptr) reports why the last open failed.
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw std::runtime_error("writing " + path.string() + ": " + sf_strerror(nullptr));
  std::vector<short> samples;
  samples.reserve(frames.size() * 2);
  for (const auto& [left, right] : frames) samples.insert(samples.end(), {left, right});
  const auto written = sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  // The file is closed before the count is checked, so a short write still releases the handle
  // before the throw.
  sf_close(file);
  if (written != static_cast<sf_count_t>(samples.size())) throw std::runtime_error("writing " + path.string());
}

std::vector<StereoFrame> read_stereo_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<StereoFrame> frames;
  if (file == nullptr) return frames;
  // SF_FORMAT_SUBMASK isolates the sample encoding; other channel counts or encodings give an
  // empty result rather than a conversion.
  if (info.channels == 2 && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
    std::vector<short> samples(static_cast<std::size_t>(info.frames) * 2);
    // sf_readf_short counts frames, not samples; only the frames actually read are copied, so a
    // short read yields fewer frames.
    const auto read = sf_readf_short(file, samples.data(), info.frames);
    for (sf_count_t i = 0; i < read; ++i) frames.emplace_back(samples[2 * i], samples[2 * i + 1]);
  }
  sf_close(file);
  return frames;
}

}  // namespace vantle::test
