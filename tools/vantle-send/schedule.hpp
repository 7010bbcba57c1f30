// When each packet of a sender leaves: its nominal time on the sender's own clock
// (the sample rate, sped up or slowed down by the rate scale and by the clock's error
// in ppm), plus a random delay such as a network adds. Pure arithmetic in seconds from
// the start of the stream, so it is the same on every run with one seed and can be
// checked without a clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

namespace vantle::send {

class Schedule {
 public:
  // `jitter_ms` is the largest delay a packet is given; the delays come from a random
  // stream of their own, so the drop/duplicate/reorder choices made from `seed` do
  // not change when the jitter is switched on or off.
  Schedule(unsigned frames_per_packet, double sample_rate, double rate_scale, double clock_ppm, double jitter_ms,
           std::uint64_t seed)
      : period_s_(frames_per_packet / (sample_rate * rate_scale * (1.0 + clock_ppm * 1e-6))),
        jitter_s_(jitter_ms * 1e-3),
        random_(seed ^ kJitterStream) {}

  // Seconds between the nominal times of two packets.
  double period_s() const { return period_s_; }

  struct Packet {
    double due_s = 0;    // nominal time: sequence number × period, never summed up
    double leave_s = 0;  // when it goes out: due_s plus its delay, and not before the one ahead
  };

  // The next packet's times, for sequence numbers 0, 1, 2... in turn. Every packet
  // takes one draw, so the delays do not depend on what happens to the packets.
  Packet next() {
    Packet p;
    p.due_s = static_cast<double>(index_++) * period_s_;
    const double delay_s = jitter_s_ > 0 ? draw() * jitter_s_ : 0.0;
    // A packet that drew a shorter delay than its predecessor's waits for it: the
    // network delays packets, it does not overtake them. The one ahead left by
    // its own due time plus at most the jitter, so this keeps within the bound too.
    p.leave_s = std::max(p.due_s + delay_s, last_leave_s_);
    last_leave_s_ = p.leave_s;
    return p;
  }

 private:
  // Makes the delays' stream differ from the one the impairments draw from the same seed.
  static constexpr std::uint64_t kJitterStream = 0x9E3779B97F4A7C15ull;

  double draw() {  // uniform in [0, 1), the same on every platform
    return static_cast<double>(random_() >> 11) * 0x1.0p-53;
  }

  double period_s_, jitter_s_;
  std::mt19937_64 random_;
  std::uint64_t index_ = 0;
  double last_leave_s_ = 0;
};

}  // namespace vantle::send
