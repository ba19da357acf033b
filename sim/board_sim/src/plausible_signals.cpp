/*
 * Computes values by field name and writes them into the object dictionary. plausible_value picks
 * a wave by substrings of the name, and varies samples it to decide whether a field moves. step
 * writes the moving values at most once per period; attach must come before step, which reads
 * through od_. written_ and pinned_ record this model's last value, so a value changed by anything
 * else stays until reset.
 */
#include "board_sim/plausible_signals.hpp"

#include <algorithm>
#include <cmath>

namespace velmarin_can_bridge::board_sim {
namespace {

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

/// A slow wave: `mean` plus `amplitude` times a sine of period `period_s`.
double wave(double mean, double amplitude, double period_s, double seconds) {
  constexpr double kTwoPi = 6.283185307179586;
  return mean + amplitude * std::sin(kTwoPi * seconds / period_s);
}

std::int64_t clip(double value, unsigned bits) {
  // The top is 2^bits − 1 and negatives become 0, so 24000 fits 16 bits but clips to 255 in 8
  // bits; from 63 bits on, 9.2e18 keeps the result within int64.
  const double max = bits >= 63 ? 9.2e18 : std::ldexp(1.0, static_cast<int>(bits)) - 1;
  return static_cast<std::int64_t>(std::clamp(std::round(value), 0.0, max));
}

}  // namespace

std::int64_t plausible_value(const std::string& field_name, unsigned bits, double seconds) {
  const std::string& f = field_name;
  if (f == "di_ch1") {
    return 0x90;  // bit 4: emergency input idle (active low); bit 7: power button released
  }
  // The first matching substring wins, so a name containing both "voltage" and "temp" gets the
  // voltage wave.
  if (contains(f, "emergency")) {
    return 0;
  }
  if (contains(f, "voltage")) {
    return clip(wave(24000, 150, 60, seconds), bits);  // mV
  }
  if (contains(f, "current")) {
    return clip(wave(1200, 300, 7, seconds), bits);  // mA
  }
  if (contains(f, "soc")) {
    return clip(wave(80, 2, 600, seconds), bits);  // percent
  }
  if (contains(f, "temperature") || contains(f, "temp")) {
    return clip(wave(36, 2, 120, seconds), bits);  // degrees Celsius
  }
  if (contains(f, "pct") || contains(f, "level")) {
    return clip(wave(55, 20, 90, seconds), bits);  // percent
  }
  if (contains(f, "position")) {
    return clip(wave(2048, 400, 20, seconds), bits);
  }
  return 0;
}

bool PlausibleSignals::varies(const std::string& field_name) {
  // A field varies only if its value, rounded at 32 bits, differs between 0 and 5 s or between 5
  // and 13 s; e.g. current gives 1200 at 0 and about 908 at 5 s.
  return plausible_value(field_name, 32, 0.0) != plausible_value(field_name, 32, 5.0) ||
         plausible_value(field_name, 32, 5.0) != plausible_value(field_name, 32, 13.0);
}

PlausibleSignals::PlausibleSignals(std::vector<Signal> signals, std::chrono::milliseconds period)
    : signals_(std::move(signals)),
      period_(period),
      written_(signals_.size()),
      pinned_(signals_.size(), false) {}

sim::ObjectTable PlausibleSignals::objects() const { return {}; }

void PlausibleSignals::attach(sim::ObjectDictionary& od, sim::EmcySink /*emcy*/) { od_ = &od; }

void PlausibleSignals::reset(sim::TimePoint now) {
  start_ = now;
  next_ = now + period_;
  // The values as the reset left them count as this model's own.
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    const sim::MappedObject& o = signals_[i].object;
    // Without a dictionary or the object the baseline is empty, so the next step writes without
    // checking for another writer.
    written_[i] = od_ != nullptr && od_->contains(o.index, o.sub_index)
                      ? std::optional<std::int64_t>(od_->get_int(o.index, o.sub_index))
                      : std::nullopt;
  }
  pinned_.assign(signals_.size(), false);
}

void PlausibleSignals::step(sim::TimePoint now, bool /*held*/) {
  if (now < next_) {
    return;
  }
  // The next due time counts from this step, not the previous due time, so a late step shifts all
  // later ones.
  next_ = now + period_;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    const Signal& signal = signals_[i];
    const sim::MappedObject& o = signal.object;
    if (pinned_[i] || !varies(signal.field_name) || !od_->contains(o.index, o.sub_index)) {
      continue;
    }
    // Someone else wrote the object since: their value stays.
    if (written_[i] && od_->get_int(o.index, o.sub_index) != *written_[i]) {
      pinned_[i] = true;
      continue;
    }
    const std::int64_t value = plausible_value(signal.field_name, o.bits, seconds);
    od_->set_int(o.index, o.sub_index, value);
    // Keeps what the dictionary returns after the write, so the next comparison is against the
    // stored value.
    written_[i] = od_->get_int(o.index, o.sub_index);
  }
}

}  // namespace velmarin_can_bridge::board_sim
