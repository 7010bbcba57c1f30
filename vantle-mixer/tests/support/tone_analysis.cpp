#include "support/tone_analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

namespace vantle::test {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// The peak of the tone from the RMS of what is not silent: a click or a spike does
// not move it much.
double tone_peak(std::span<const float> x, float silence_level) {
  double sum = 0;
  std::size_t count = 0;
  for (float v : x) {
    if (std::fabs(v) >= silence_level) {
      sum += static_cast<double>(v) * v;
      ++count;
    }
  }
  return count == 0 ? 0.0 : std::sqrt(2 * sum / static_cast<double>(count));
}

// Solves the 4x4 system a·x = b by Gaussian elimination with partial pivoting;
// false when it is singular.
bool solve4(std::array<std::array<double, 5>, 4> m, std::array<double, 4>& x) {
  for (int c = 0; c < 4; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 4; ++r) {
      if (std::fabs(m[r][c]) > std::fabs(m[pivot][c])) pivot = r;
    }
    if (std::fabs(m[pivot][c]) < 1e-300) return false;
    std::swap(m[c], m[pivot]);
    for (int r = c + 1; r < 4; ++r) {
      const double f = m[r][c] / m[c][c];
      for (int k = c; k < 5; ++k) m[r][k] -= f * m[c][k];
    }
  }
  for (int r = 3; r >= 0; --r) {
    double s = m[r][4];
    for (int k = r + 1; k < 4; ++k) s -= m[r][k] * x[k];
    x[r] = s / m[r][r];
  }
  return true;
}

// The frequency from the upward zero crossings about the mean, placed between
// samples by linear interpolation; `fallback` when there are too few of them or
// they disagree with it by more than a quarter.
double crossing_frequency(std::span<const float> x, double sample_rate, double fallback) {
  double mean = 0;
  for (float v : x) mean += v;
  mean /= static_cast<double>(x.size());
  std::optional<double> first;
  double last = 0;
  std::size_t cycles = 0;
  for (std::size_t n = 1; n < x.size(); ++n) {
    const double a = x[n - 1] - mean, b = x[n] - mean;
    if (a < 0 && b >= 0) {
      const double at = static_cast<double>(n - 1) + a / (a - b);
      if (!first) {
        first = at;
      } else {
        ++cycles;
      }
      last = at;
    }
  }
  if (cycles < 2) return fallback;
  const double hz = static_cast<double>(cycles) * sample_rate / (last - *first);
  return std::fabs(hz - fallback) <= 0.25 * fallback ? hz : fallback;
}

// Where the signal starts and ends: silence before `begin` or from `end` on is the
// tone not yet started or over. Fewer silent samples than a dropout's at either end
// are the wave passing through zero.
std::pair<std::size_t, std::size_t> extent(std::span<const float> x, const DropoutOptions& o) {
  std::size_t begin = 0, end = x.size();
  while (begin < end && std::fabs(x[begin]) < o.silence_level) ++begin;
  while (end > begin && std::fabs(x[end - 1]) < o.silence_level) --end;
  if (begin < o.min_silence) begin = 0;
  if (x.size() - end < o.min_silence) end = x.size();
  return {begin, end};
}

}  // namespace

std::vector<Dropout> find_dropouts(std::span<const float> x, double sample_rate, double tone_hz,
                                   const DropoutOptions& o) {
  std::vector<Dropout> found;
  const double peak = tone_peak(x, o.silence_level);
  if (peak == 0) return found;

  const auto [begin, end] = extent(x, o);

  std::vector<Dropout> silences;
  for (std::size_t n = begin; n < end;) {
    if (std::fabs(x[n]) >= o.silence_level) {
      ++n;
      continue;
    }
    std::size_t run = n;
    while (run < end && std::fabs(x[run]) < o.silence_level) ++run;
    if (run - n >= o.min_silence) silences.push_back({Dropout::Kind::silence, n, run - n});
    n = run;
  }

  // A sine obeys x[n] = 2 cos(w) x[n-1] - x[n-2] exactly, whatever its amplitude and
  // phase: anything far off that prediction is a break in the wave.
  const double twice_cos = 2 * std::cos(kTwoPi * tone_hz / sample_rate);
  const double limit = o.step_limit * peak;
  std::vector<Dropout> clicks;
  for (std::size_t n = begin + 2; n < end; ++n) {
    const double predicted = twice_cos * x[n - 1] - x[n - 2];
    if (std::fabs(x[n] - predicted) <= limit) continue;
    // One break throws the next two predictions off as well: one click.
    if (!clicks.empty() && n <= clicks.back().position + clicks.back().length + 2) {
      clicks.back().length = n + 1 - clicks.back().position;
    } else {
      clicks.push_back({Dropout::Kind::discontinuity, n, 1});
    }
  }

  // A click at the edge of a silent run is that run starting or ending.
  auto near_silence = [&](const Dropout& c) {
    return std::any_of(silences.begin(), silences.end(), [&](const Dropout& s) {
      return c.position + c.length + 2 >= s.position && c.position <= s.position + s.length + 2;
    });
  };
  found = silences;
  for (const auto& c : clicks) {
    if (!near_silence(c)) found.push_back(c);
  }
  std::sort(found.begin(), found.end(), [](const Dropout& a, const Dropout& b) { return a.position < b.position; });
  return found;
}

std::optional<SineFit> fit_sine(std::span<const float> x, double sample_rate, double tone_hz) {
  const std::size_t count = x.size();
  if (count < 16 || sample_rate <= 0 || tone_hz <= 0) return std::nullopt;
  // Time counted from the middle of the window keeps the frequency column of the
  // normal equations well apart from the others.
  const double middle = static_cast<double>(count - 1) / 2;
  double w = kTwoPi * crossing_frequency(x, sample_rate, tone_hz) / sample_rate;

  // y ≈ a cos(w t) + b sin(w t) + c, the three linear terms first at the coarse w,
  // then Gauss-Newton steps on all four (w linearised around its current value).
  double a = 0, b = 0, c = 0;
  for (int iteration = 0; iteration < 30; ++iteration) {
    const bool with_frequency = iteration > 0;
    std::array<std::array<double, 5>, 4> m{};
    for (std::size_t n = 0; n < count; ++n) {
      const double t = static_cast<double>(n) - middle;
      const double cs = std::cos(w * t), sn = std::sin(w * t);
      const double y = x[n];
      // Columns: cos, sin, 1, d/dw (zero in the first, linear-only pass).
      const std::array<double, 4> j = {cs, sn, 1.0, with_frequency ? t * (-a * sn + b * cs) : 0.0};
      const double residual = with_frequency ? y - (a * cs + b * sn + c) : y;
      for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < 4; ++k) m[r][k] += j[r] * j[k];
        m[r][4] += j[r] * residual;
      }
    }
    if (!with_frequency) {
      m[3] = {0, 0, 0, 1, 0};  // the frequency stays put
    }
    std::array<double, 4> step{};
    if (!solve4(m, step)) return std::nullopt;
    if (with_frequency) {
      a += step[0], b += step[1], c += step[2], w += step[3];
      if (!(w > 0 && w < std::numbers::pi)) return std::nullopt;
      if (std::fabs(step[3]) < 1e-12) break;
    } else {
      a = step[0], b = step[1], c = step[2];
    }
  }

  SineFit fit;
  fit.frequency_hz = w * sample_rate / kTwoPi;
  fit.amplitude = std::hypot(a, b);
  if (fit.amplitude == 0) return std::nullopt;
  fit.offset = c;
  // a cos + b sin = A sin(w t + phi) with A sin phi = a, A cos phi = b; at n = 0, t = -middle.
  fit.phase = std::remainder(std::atan2(a, b) - w * middle, kTwoPi);
  double sum = 0;
  for (std::size_t n = 0; n < count; ++n) {
    const double t = static_cast<double>(n) - middle;
    const double e = x[n] - (a * std::cos(w * t) + b * std::sin(w * t) + c);
    sum += e * e;
  }
  fit.residual_rms = std::sqrt(sum / static_cast<double>(count));
  const double tone_rms = fit.amplitude / std::numbers::sqrt2;
  // A perfect fit still reports a finite figure.
  fit.thd_n_db = 20 * std::log10(std::max(fit.residual_rms, 1e-15) / tone_rms);
  return fit;
}

ToneReport analyse_tone(std::span<const float> x, double sample_rate, double tone_hz, std::size_t window,
                        const DropoutOptions& options) {
  ToneReport report;
  report.dropouts = find_dropouts(x, sample_rate, tone_hz, options);
  if (window == 0) return report;
  const auto [begin, end] = extent(x, options);
  std::vector<double> clean;
  for (std::size_t start = 0; start + window <= x.size(); start += window) {
    auto fit = fit_sine(x.subspan(start, window), sample_rate, tone_hz);
    if (!fit) continue;
    // A window the tone starts or ends in is not a measure of the tone.
    ToneWindow w{start, *fit, start >= begin && start + window <= end};
    for (const auto& d : report.dropouts) {
      if (d.position < start + window && d.position + d.length > start) w.clean = false;
    }
    if (w.clean) clean.push_back(fit->thd_n_db);
    report.windows.push_back(w);
  }
  report.clean_windows = clean.size();
  if (!clean.empty()) {
    std::sort(clean.begin(), clean.end());
    const std::size_t mid = clean.size() / 2;
    report.median_thd_n_db = clean.size() % 2 == 1 ? clean[mid] : (clean[mid - 1] + clean[mid]) / 2;
    report.worst_thd_n_db = clean.back();
  }
  return report;
}

}  // namespace vantle::test
