/*
 * Reading goes through libsndfile. The constructor opens the file, rejects what unusable() names
 * and keeps the format. read() then streams frames, passing deeper formats through doubles to the
 * nearest 16-bit sample, and counts frames so that it stops at the end of the data. For writing,
 * the constructor opens a descriptor. start() later puts a 16-bit stereo libsndfile writer on that
 * descriptor once the rate is known. append() converts little-endian packet bytes until the 32-bit
 * size limit, and finish() closes both handles and reports the first failure.
 */
#include "wav.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "util/error.hpp"

namespace vantle::tools {

namespace {

// The RIFF size field counts everything after itself: the 36 further bytes of the
// 44-byte header libsndfile writes for 16-bit PCM, and the data.
constexpr std::uint64_t kMaxDataBytes = (0xFFFFFFFFull - 36) / WavWriter::kFrameBytes * WavWriter::kFrameBytes;

constexpr const char* kReadable = "16-, 24- and 32-bit PCM and 32- and 64-bit float are read";

// libsndfile's name for a major format or a sample encoding ("U-Law").
std::string format_name(int format) {
  SF_FORMAT_INFO info{};
  info.format = format;
  // A code libsndfile cannot name still shows as its number, so the message says which format it
  // was.
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr) {
    return "format code " + std::to_string(format);
  }
  return info.name;
}

// libsndfile's text for the last failure on `file` (or of the last open, for null),
// without its closing full stop.
std::string sndfile_text(SNDFILE* file) {
  std::string text = sf_strerror(file);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Everything that makes a readable WAV file unusable here, or nothing.
std::string unusable(const SF_INFO& info) {
  // The major part says the container and the sub part the sample encoding; each is checked on its
  // own.
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64) {
    return "not a WAV file (" + format_name(major) + ")";
  }
  switch (subtype) {
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      break;
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return std::string("8-bit samples (") + kReadable + ")";
    default:
      return "neither PCM nor float samples (" + format_name(subtype) + "; " + kReadable + ")";
  }
  // The upper bound matches the 16-bit channel count that format_ keeps.
  if (info.channels <= 0 || info.channels > 0xFFFF) return "no channels";
  if (info.samplerate <= 0) return "a sample rate of 0 Hz";
  if (info.frames <= 0) return "no audio (the \"data\" chunk holds no whole frame)";
  return {};
}

}  // namespace

std::int16_t nearest_sample(double x) {
  // Full scale 1.0 maps to 32768. For example, 0.5 gives 16384, 1.0 clamps to 32767 and -1.0 gives
  // -32768.
  double y = x * 32768.0;
  // NaN is the only value unequal to itself; clamp would pass it through to lround.
  if (!(y == y)) return 0;
  y = std::clamp(y, -32768.0, 32767.0);
  return static_cast<std::int16_t>(std::lround(y));
}

// --- reading ---------------------------------------------------------------------

WavReader::WavReader(const std::filesystem::path& path) : path_(path) {
  with_context("reading the WAV file " + path.string(), [&] {
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    // A null file asks libsndfile for the text of the open that failed.
    if (file_ == nullptr) throw Error(sndfile_text(nullptr));
    if (auto why = unusable(info); !why.empty()) {
      // Closed here because the destructor does not run when the constructor throws.
      sf_close(file_);
      file_ = nullptr;
      throw Error(why);
    }
    format_.channels = static_cast<std::uint16_t>(info.channels);
    format_.sample_rate = static_cast<std::uint32_t>(info.samplerate);
    format_.frames = static_cast<std::uint64_t>(info.frames);
    format_.subtype = info.format & SF_FORMAT_SUBMASK;
  });
}

WavReader::~WavReader() {
  if (file_ != nullptr) sf_close(file_);
}

std::size_t WavReader::read(std::int16_t* out, std::size_t frames) {
  const std::uint64_t left = format_.frames - position_;
  // Limits the request to the frames the header promises, so from here on a short read can only
  // mean a failure.
  if (frames > left) frames = static_cast<std::size_t>(left);
  if (frames == 0) return 0;
  const auto wanted = static_cast<sf_count_t>(frames);
  sf_count_t got = 0;
  if (format_.subtype == SF_FORMAT_PCM_16) {
    // libsndfile hands 16-bit samples over unchanged.
    got = sf_readf_short(file_, out, wanted);
  } else {
    // Doubles keep every bit of 32-bit integers and of floats; libsndfile scales
    // integers by a power of two (full scale is ±1.0), so the rounding below is exact.
    scratch_.resize(frames * format_.channels);
    got = sf_readf_double(file_, scratch_.data(), wanted);
    // A negative count from libsndfile is taken as zero, so nothing is converted.
    const std::size_t samples = static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * format_.channels;
    for (std::size_t i = 0; i < samples; ++i) out[i] = nearest_sample(scratch_[i]);
  }
  // Any shortfall throws. libsndfile's own error text is used if it has one; otherwise the file
  // shrank under the reader.
  if (got != wanted) {
    const bool failed = sf_error(file_) != SF_ERR_NO_ERROR;
    throw Error(failed ? sndfile_text(file_) : std::string("the file became shorter while being read"))
        .context("reading the WAV file " + path_.string());
  }
  // Advanced only after a full read, so position_ never passes format_.frames.
  position_ += frames;
  return frames;
}

void WavReader::rewind() {
  // position_ is reset only after the seek succeeds, so a failed rewind leaves the count matching
  // the file.
  if (sf_seek(file_, 0, SEEK_SET) != 0) {
    throw Error(sndfile_text(file_)).context("rewinding the WAV file " + path_.string());
  }
  position_ = 0;
}

// --- writing ---------------------------------------------------------------------

WavWriter::WavWriter(const std::filesystem::path& path) : path_(path) {
  // Opened at once so that an unwritable path fails before any listening; read and write access
  // are both asked for because libsndfile works on this descriptor later.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw Error::from_os(errno).context("creating " + path_.string());
}

WavWriter::~WavWriter() {
  if (file_ != nullptr) sf_close(file_);
  close_descriptor();
}

void WavWriter::close_descriptor() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void WavWriter::start(std::uint32_t sample_rate) {
  // A second start, or one after finish or after the descriptor is gone, does nothing.
  if (file_ != nullptr || fd_ < 0) return;
  SF_INFO info{};
  // SF_INFO holds the rate as an int, so larger values are capped at its maximum.
  info.samplerate = static_cast<int>(std::min<std::uint32_t>(sample_rate, 0x7FFFFFFF));
  info.channels = kChannels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // The descriptor stays ours: libsndfile neither closes it on failure nor at sf_close.
  file_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
  if (file_ == nullptr) {
    throw Error(sndfile_text(nullptr))
        .context("writing the header of " + path_.string() + " for " + std::to_string(sample_rate) + " Hz");
  }
}

void WavWriter::append(std::span<const std::uint8_t> frames) {
  if (file_ == nullptr || truncated_) return;
  // Only whole frames are taken: 10 bytes become 8, which is two stereo frames.
  std::uint64_t bytes = frames.size() / kFrameBytes * kFrameBytes;
  const std::uint64_t written = frames_ * kFrameBytes;
  // Near the limit the data is cut to what fits, and truncated_ makes every later call return at
  // once.
  if (written + bytes > kMaxDataBytes) {
    bytes = kMaxDataBytes - written;
    truncated_ = true;
  }
  if (bytes == 0) return;
  const std::size_t samples = static_cast<std::size_t>(bytes / 2);
  scratch_.resize(samples);
  // Little-endian on the wire whatever the host's order.
  for (std::size_t i = 0; i < samples; ++i) {
    // Sample i is built from byte 2i as the low byte and byte 2i+1 as the high byte, so 0x34, 0x12
    // gives 0x1234.
    scratch_[i] = static_cast<std::int16_t>(frames[2 * i] | (frames[2 * i + 1] << 8));
  }
  const auto count = static_cast<sf_count_t>(samples / kChannels);
  const sf_count_t done = sf_writef_short(file_, scratch_.data(), count);
  // Counts what was really written, even on a partial write, so the limit check matches the file.
  if (done > 0) frames_ += static_cast<std::uint64_t>(done);
  if (done != count) throw Error(sndfile_text(file_)).context("writing " + path_.string());
}

void WavWriter::finish() {
  // Both handles are cleared before anything can throw, so the destructor never closes them again.
  SNDFILE* file = file_;
  file_ = nullptr;
  const int closed = file != nullptr ? sf_close(file) : 0;
  const int fd = fd_;
  fd_ = -1;
  const int fd_closed = fd >= 0 ? ::close(fd) : 0;
  // Captured right after close, before building an Error can change errno.
  const int err = errno;
  // A libsndfile failure is reported ahead of a failure to close the descriptor.
  if (closed != 0) throw Error(sf_error_number(closed)).context("writing the header of " + path_.string());
  if (fd_closed != 0) throw Error::from_os(err).context("closing " + path_.string());
}

}  // namespace vantle::tools
