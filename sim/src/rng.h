// A small deterministic random source. The universe must come out the same for a
// seed on every build, so the draws are made here from the raw 64-bit engine
// rather than through the standard distributions, whose results vary by library.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace sim {

class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL) {}

  uint64_t Next() { return engine_(); }

  // Uniform integer in [lo, hi]; the modulo bias is far below anything observable.
  int Int(int lo, int hi) {
    if (hi <= lo) return lo;
    uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
    return lo + static_cast<int>(Next() % span);
  }

  // Uniform real in [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

  double Real(double lo, double hi) { return lo + (hi - lo) * Unit(); }

  bool Chance(double p) { return Unit() < p; }

  template <class T>
  const T& Pick(const std::vector<T>& items) {
    return items[static_cast<size_t>(Int(0, static_cast<int>(items.size()) - 1))];
  }

  template <class T>
  void Shuffle(std::vector<T>& items) {
    for (size_t i = items.size(); i > 1; --i) {
      size_t j = static_cast<size_t>(Next() % i);
      std::swap(items[i - 1], items[j]);
    }
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace sim
