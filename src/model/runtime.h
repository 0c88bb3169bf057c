// What a sampler run needs from its surroundings, as faces the host fills
// in: a source of uniform numbers and an interrupt check. The sampler calls
// them and knows nothing of R; the host implements them on R (getStates) or
// natively (the chains of getPosterior, which run off R's thread).
#ifndef NORVO_MODEL_RUNTIME_H
#define NORVO_MODEL_RUNTIME_H

#include <cstdint>

namespace norvo {

// Uniform numbers in (0, 1). begin() and end() bracket a run's draws (R's
// source reads and writes its state there).
class UniformSource {
 public:
  virtual ~UniformSource() = default;
  virtual double uniform() = 0;
  virtual void begin() {}
  virtual void end() {}
};

// Holds a source's draws open for its lifetime: end() runs on every exit.
class DrawScope {
 public:
  explicit DrawScope(UniformSource* s) : s_(s) {
    if (s_ != nullptr) s_->begin();
  }
  ~DrawScope() {
    if (s_ != nullptr) s_->end();
  }
  DrawScope(const DrawScope&) = delete;
  DrawScope& operator=(const DrawScope&) = delete;

 private:
  UniformSource* s_;
};

// Called once per iteration; throws to stop the run (its frames unwind).
class InterruptCheck {
 public:
  virtual ~InterruptCheck() = default;
  virtual void check() = 0;
};

// L'Ecuyer's combined multiple recursive generator MRG32k3a, drawing the
// same numbers as R's "L'Ecuyer-CMRG" generator from the same state (the six
// integers of .Random.seed[2:7]).
class Mrg32k3a : public UniformSource {
 public:
  explicit Mrg32k3a(const int seed[6]) {
    for (int i = 0; i < 6; ++i) s_[i] = static_cast<std::uint32_t>(seed[i]);
  }
  double uniform() override {
    const std::int64_t m1 = 4294967087LL, m2 = 4294944443LL;
    std::int64_t p1 = 1403580LL * s_[1] - 810728LL * s_[0];
    p1 %= m1;
    if (p1 < 0) p1 += m1;
    s_[0] = s_[1];
    s_[1] = s_[2];
    s_[2] = static_cast<std::uint32_t>(p1);
    std::int64_t p2 = 527612LL * s_[5] - 1370589LL * s_[3];
    p2 %= m2;
    if (p2 < 0) p2 += m2;
    s_[3] = s_[4];
    s_[4] = s_[5];
    s_[5] = static_cast<std::uint32_t>(p2);
    return static_cast<double>(p1 > p2 ? p1 - p2 : p1 - p2 + m1) * 2.328306549295727688e-10;
  }
  // The state as R stores it (signed 32-bit integers).
  void state(int out[6]) const {
    for (int i = 0; i < 6; ++i) out[i] = static_cast<int>(s_[i]);
  }

 private:
  std::uint32_t s_[6];
};

}  // namespace norvo

#endif
