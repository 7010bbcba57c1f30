// WAV files through libsndfile: the sender reads a file of any common sample format
// as the wire's 16-bit samples, the relay records what it hears as 16-bit PCM.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace vantle::tools {

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t frames = 0;
  int subtype = 0;  // libsndfile's SF_FORMAT_PCM_16, SF_FORMAT_FLOAT...
};

// A WAV file read frame by frame, so a long recording can be streamed (and looped)
// without holding it in memory.
class WavReader {
 public:
  // Opens the file and reads its header: a WAV file (RIFF, WAVE_FORMAT_EXTENSIBLE or
  // RF64) of 16-, 24- or 32-bit PCM or 32- or 64-bit float samples, any rate, any
  // number of channels, and at least one frame of audio. A data size that runs past
  // the end of the file (as left by a writer that never finished) is cut to the
  // whole frames present. Throws Error with the file name and the reason.
  explicit WavReader(const std::filesystem::path& path);
  ~WavReader();
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;

  const WavFormat& format() const { return format_; }
  const std::filesystem::path& path() const { return path_; }

  // Up to `frames` frames of interleaved 16-bit samples (format().channels per
  // frame) into `out`; fewer only at the end of the data, none once it is reached.
  // 16-bit files arrive bit for bit; deeper ones are rounded to the 16-bit value
  // nearest to what the mixer would hear (it reads s as s / 32768), clipped at full
  // scale. Throws Error.
  std::size_t read(std::int16_t* out, std::size_t frames);

  // Back to the first frame. Throws Error.
  void rewind();

 private:
  std::filesystem::path path_;
  SNDFILE* file_ = nullptr;
  WavFormat format_;
  std::uint64_t position_ = 0;  // frames read since the start of the data
  std::vector<double> scratch_;
};

// One sample of a WAV file, full scale at ±1.0, as the nearest wire sample: the
// value s whose s / 32768 is closest, clipped to the 16-bit range; NaN is silence.
std::int16_t nearest_sample(double x);

// A 16-bit stereo PCM WAV file written as packets arrive. The file is created at
// once, so a path that cannot be written fails before any listening; the sample
// rate, not known until the mixer answers, comes with start().
class WavWriter {
 public:
  // Creates or truncates the file. Throws Error.
  explicit WavWriter(const std::filesystem::path& path);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Writes the header for `sample_rate`. Throws Error.
  void start(std::uint32_t sample_rate);
  bool started() const { return file_ != nullptr; }

  // Interleaved little-endian i16 stereo frames, as carried by the packets; nothing
  // before start(). Stops taking data, without failing, where the format's 32-bit
  // sizes would overflow. Throws Error when the write fails.
  void append(std::span<const std::uint8_t> frames);

  // Completes the header and closes the file. Throws Error.
  void finish();

  std::uint64_t frames() const { return frames_; }
  bool truncated() const { return truncated_; }

  static constexpr unsigned kChannels = 2;
  static constexpr std::uint32_t kFrameBytes = 2 * kChannels;

 private:
  void close_descriptor();

  std::filesystem::path path_;
  int fd_ = -1;
  SNDFILE* file_ = nullptr;
  std::uint64_t frames_ = 0;
  bool truncated_ = false;
  std::vector<std::int16_t> scratch_;
};

}  // namespace vantle::tools
