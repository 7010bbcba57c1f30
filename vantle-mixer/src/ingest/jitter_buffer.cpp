#include "ingest/jitter_buffer.hpp"

#include <algorithm>
#include <cmath>

#include "util/log.hpp"

namespace vantle::ingest {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer::ingest");
  return instance;
}

// A packet is made up when the audio ahead of it would not last past the next
// cycle plus this, which covers the broadcast thread's own rhythm.
constexpr double kMarginSeconds = 0.002;
// Overfull: the target plus at least this much more.
constexpr double kMinHeadroomSeconds = 0.020;
// Made-up audio fades to silence well within this; after it the sender counts as
// gone quiet, and its next packet fills the buffer afresh.
constexpr double kLongestMadeUpSeconds = 0.060;
// Packets held for a missing one, at most.
constexpr std::size_t kMaxEarlyPackets = 256;
// A jump back by this many sequence numbers or more is a sender that started again.
constexpr std::int64_t kRestartDistance = 1'000'000;
// Packets far off the expected number, in a row, that make the buffer follow them.
constexpr int kJumpEvidence = 3;

std::size_t frames_of(double seconds, std::uint32_t rate) {
  return static_cast<std::size_t>(std::llround(seconds * rate));
}

}  // namespace

JitterBuffer::JitterBuffer(Settings settings, FrameOutput& output)
    : settings_(std::move(settings)),
      output_(output),
      resampler_(settings_.channels),
      concealer_(settings_.channels, settings_.sample_rate) {}

std::size_t JitterBuffer::target_frames(std::uint32_t period_frames) const {
  const std::size_t wanted = frames_of(settings_.target_ms / 1000.0, settings_.sample_rate);
  // Never less than the cycle's bite and a packet on top of the margin: a shorter
  // target would run dry every cycle.
  const std::size_t least =
      2 * std::size_t{period_frames} + packet_frames_ + frames_of(kMarginSeconds, settings_.sample_rate);
  return std::max(wanted, least);
}

std::int64_t JitterBuffer::extend(std::uint32_t sequence) const {
  const auto next = static_cast<std::uint32_t>(*next_);
  return *next_ + static_cast<std::int32_t>(sequence - next);
}

void JitterBuffer::start_at(std::int64_t sequence) {
  next_ = sequence;
  early_.clear();
}

bool JitterBuffer::on_packet(std::uint32_t sequence, std::span<const float> samples, Clock::time_point now,
                             ReceiveStats& stats) {
  const std::size_t frames = samples.size() / settings_.channels;
  if (frames == 0) return true;
  packet_frames_ = frames;
  if (!next_) start_at(sequence);

  const std::int64_t at = extend(sequence);
  std::int64_t ahead = at - *next_;
  // Far off the expected number: beyond what the buffer could wait for, or behind
  // by more than a second of audio. One such packet is a stray and is dropped; a few
  // in a row mean the sender's numbering jumped, and the buffer follows it.
  const auto span_frames = [&](std::int64_t packets) { return static_cast<std::uint64_t>(packets) * frames; };
  const bool far = ahead <= -kRestartDistance || (ahead < 0 && span_frames(-ahead) > settings_.sample_rate) ||
                   (ahead > 0 && state_ != State::kWaiting &&
                    (span_frames(ahead) > target_frames(period_frames_) + frames || early_.size() >= kMaxEarlyPackets));
  if (!far) {
    strays_ = 0;
  } else if (++strays_ < kJumpEvidence) {
    ++stats.late;
    return false;
  } else {
    strays_ = 0;
    ++stats.resets;
    log::warn_limited(logger(), warnings_.jump, now, "ingest sender {}: sequence jumped from {} to {}, buffer reset",
                      settings_.name, static_cast<std::uint32_t>(*next_), sequence);
    // The strays before this one were the new numbering's first packets: their
    // place is made up rather than left as a dent in the fill.
    stats.late -= static_cast<std::uint64_t>(kJumpEvidence - 1);
    start_at(at - (kJumpEvidence - 1));
    if (state_ == State::kPlaying) {
      for (int i = 1; i < kJumpEvidence; ++i) conceal_one(now, stats);
    }
    start_at(at);
    ahead = 0;
  }
  if ((ahead != 0 && state_ == State::kWaiting) || (ahead > 0 && state_ == State::kDraining)) {
    // Nothing is playing, or what comes is being cut back anyway: no gap is waited
    // for (and none made up), numbers skipped never came.
    if (ahead > 0) stats.lost += static_cast<std::uint64_t>(ahead);
    start_at(at);
    ahead = 0;
  }
  if (ahead < 0) {
    ++stats.late;  // its turn has passed (made up already, or played: a second copy)
    return false;
  }

  if (ahead > 0) {
    if (!early_.emplace(at, std::vector<float>(samples.begin(), samples.end())).second) {
      ++stats.late;  // a second copy
      return false;
    }
    return true;
  }
  play(samples, now, stats);
  ++*next_;
  play_ready(now, stats);
  return true;
}

void JitterBuffer::play(std::span<const float> samples, Clock::time_point now, ReceiveStats& stats) {
  if (state_ == State::kWaiting) {
    refill(now);
    loop_.restart();
    state_ = State::kPlaying;
  }
  scratch_.assign(samples.begin(), samples.end());
  concealer_.pass(scratch_);
  made_up_run_ = 0;
  emit(scratch_.data(), scratch_.size() / settings_.channels, now, stats);
}

void JitterBuffer::play_ready(Clock::time_point now, ReceiveStats& stats) {
  while (!early_.empty() && early_.begin()->first == *next_) {
    auto packet = std::move(early_.begin()->second);
    early_.erase(early_.begin());
    play(packet, now, stats);
    ++*next_;
  }
}

void JitterBuffer::conceal_one(Clock::time_point now, ReceiveStats& stats) {
  const std::size_t frames = std::max<std::size_t>(packet_frames_, 1);
  scratch_.clear();
  concealer_.conceal(frames, scratch_);
  made_up_run_ += frames;
  ++stats.lost;
  stats.concealed_frames += frames;
  emit(scratch_.data(), frames, now, stats);
  ++*next_;
  play_ready(now, stats);
}

void JitterBuffer::emit(const float* interleaved, std::size_t frames, Clock::time_point now, ReceiveStats& stats) {
  resampler_.process(interleaved, frames, resampled_);
  const std::size_t out_frames = resampled_.size() / settings_.channels;
  const auto queued = output_.queued(now);
  if (queued) {
    const std::size_t target = target_frames(period_frames_);
    if (state_ == State::kDraining) {
      if (*queued > target) return;  // still cutting back
      state_ = State::kPlaying;
      loop_.restart();
    }
    const std::size_t headroom =
        std::max({target, 2 * packet_frames_, frames_of(kMinHeadroomSeconds, settings_.sample_rate)});
    std::size_t high = target + headroom;
    if (settings_.capacity_frames > 0) {
      high = std::max(std::min(high, settings_.capacity_frames - std::min(settings_.capacity_frames, out_frames)),
                      target + out_frames);
    }
    if (*queued + out_frames > high) {
      ++stats.overruns;
      log::warn_limited(logger(), warnings_.overrun, now,
                        "ingest sender {}: buffer overfull ({:.1f} ms), cut back to {:.1f} ms", settings_.name,
                        1000.0 * static_cast<double>(*queued) / settings_.sample_rate,
                        1000.0 * static_cast<double>(target) / settings_.sample_rate);
      state_ = State::kDraining;
      return;
    }
  }
  output_.write(resampled_.data(), out_frames);
}

void JitterBuffer::refill(Clock::time_point now) {
  const std::size_t queued = output_.queued(now).value_or(0);
  const std::size_t target = target_frames(period_frames_);
  if (queued >= target) return;
  silence_.assign((target - queued) * settings_.channels, 0.0f);
  output_.write(silence_.data(), target - queued);
}

void JitterBuffer::service(Clock::time_point now, std::uint32_t period_frames, Events events, ReceiveStats& stats) {
  period_frames_ = period_frames;
  const double dt = last_service_ ? std::chrono::duration<double>(now - *last_service_).count() : 0.0;
  last_service_ = now;
  auto queued = output_.queued(now);
  if (!queued) return;  // no one plays this sender: nothing to keep in step with

  const std::size_t target = target_frames(period_frames);
  const double rate = settings_.sample_rate;
  if (events.underruns > 0 && state_ == State::kPlaying) {
    log::warn_limited(logger(), warnings_.dry, now, "ingest sender {}: buffer ran dry, refilled to {:.1f} ms",
                      settings_.name, 1000.0 * static_cast<double>(target) / rate);
    refill(now);
    loop_.restart();
    queued = output_.queued(now);
  }

  if (events.xruns > 0 && state_ == State::kPlaying) {
    // JACK stood still and then went on from the time it had got to: what it did not
    // play is still queued, and the sender went on sending. That step is not the
    // sender's clock, and the loop would take minutes to unlearn it: cut straight back.
    if (*queued > target + packet_frames_) state_ = State::kDraining;
    loop_.restart();
  }

  // Packets whose turn has come and which are not here are made up, up to a point.
  const std::size_t low = std::size_t{period_frames} + frames_of(kMarginSeconds, settings_.sample_rate);
  while (state_ == State::kPlaying && queued && *queued < low) {
    if (made_up_run_ >= frames_of(kLongestMadeUpSeconds, settings_.sample_rate)) {
      state_ = State::kWaiting;  // gone quiet; the next packet starts afresh
      start_at(*next_);
      break;
    }
    conceal_one(now, stats);
    queued = output_.queued(now);
  }

  if (state_ == State::kPlaying && queued) {
    loop_.update((static_cast<double>(*queued) - static_cast<double>(target)) / rate, dt);
    resampler_.set_ratio(loop_.ratio());
    stats.fill_ms = 1000.0 * (static_cast<double>(target) / rate + loop_.average_error_s());
  } else {
    stats.fill_ms = queued ? 1000.0 * static_cast<double>(*queued) / rate : 0.0;
  }
  stats.drift_ppm = loop_.drift_ppm();
}

}  // namespace vantle::ingest
