// A private copy of one condition's evidence, taken before a move changes it
// and written back when the move is rejected.
#ifndef NORVO_SAMPLER_SNAPSHOT_H
#define NORVO_SAMPLER_SNAPSHOT_H

#include <cmath>

#include "model/BayesNetwork.h"

namespace norvo {

// The model's two evidence numbers, and whatever the engine needs to take
// the move back (`commits`: the move commits a flip before its decision).
struct EvidenceSnapshot {
  double logdet, resid_term;

  EvidenceSnapshot(BayesNetwork& m, int c, bool commits)
      : logdet(m.logdet[c]), resid_term(m.resid_term[c]) {
    m.engine->save(m, c, commits);
  }

  // Writes the copies back; the snapshot is spent afterwards.
  void restore(BayesNetwork& m, int c) {
    m.logdet[c] = logdet;
    m.resid_term[c] = resid_term;
    m.engine->restore(m, c);
  }
};

// ln u for a uniform u of the run's source, drawn again while it is 0.
inline double logUniform(BayesNetwork& m) {
  double u;
  do {
    u = m.random->uniform();
  } while (u == 0.0);
  return std::log(u);
}

}  // namespace norvo

#endif
