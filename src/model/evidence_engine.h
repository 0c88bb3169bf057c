// The face through which the model, the moves and the driver reach the
// evidence engine. The engine lives in src/likelihood (the Gram-space engine
// that runs, and the dense engine kept as the reference); the model holds one
// through this face and never sees its type. Every method takes the model it
// works for, so a model may be moved without its engine pointing elsewhere.
#ifndef NORVO_MODEL_EVIDENCE_ENGINE_H
#define NORVO_MODEL_EVIDENCE_ENGINE_H

#include <RcppArmadillo.h>

#include <memory>
#include <vector>

namespace norvo {

class BayesNetwork;

// Which engine a run uses; likelihood/engine.h builds it (makeEngine).
enum class EngineKind { gram, dense };

class EvidenceEngine {
 public:
  virtual ~EvidenceEngine() = default;

  // Full evidence of condition c from m.columns[c]: logdet[c], resid_term[c].
  virtual void start(BayesNetwork& m, int c) = 0;
  // Evidence of condition c as after the flip of regulator r of `kind`:
  // logdet[c] and resid_term[c] take the scored values; the flip stays
  // pending until commitFlip (the dense engine applies it at once).
  virtual void scoreFlip(BayesNetwork& m, int c, int r, int kind) = 0;
  // Makes the scored flip the engine's state (m.columns[c] included).
  virtual void commitFlip(BayesNetwork& m, int c) = 0;
  // Posterior-mean coefficients of replicate g, one per design column.
  virtual void coefficients(BayesNetwork& m, int c, int g, arma::vec& b) = 0;
  // Number of design columns of condition c, the intercept included.
  virtual int designColumns(const BayesNetwork& m, int c) const = 0;
  // y_g'y_g of replicate g of condition c.
  virtual double responseSquare(const BayesNetwork& m, int c, int g) const = 0;

  // One saved copy of condition c's engine state, taken before a move
  // changes it (`commits`: the move commits a flip before its decision) and
  // written back when the move is rejected. The model's logdet, resid_term
  // and columns are the caller's to keep.
  virtual void save(const BayesNetwork& m, int c, bool commits) = 0;
  virtual void restore(BayesNetwork& m, int c) = 0;

  // Scores the flip of every regulator of condition c at the current
  // states, nothing committed; flipScore then reads regulator j's scored
  // log-determinant and residual term (j: its result row).
  virtual void flipScores(BayesNetwork& m, int c) = 0;
  virtual void flipScore(int j, double* logdet, double* resid_term) const = 0;
  // The same scores of all regulators at once, by result row.
  virtual const double* flipLogdets() const = 0;
  virtual const double* flipResids() const = 0;
  // For every regulator j (by result row) of condition c, the posterior mean
  // of its coefficient given j active and all other states as they are:
  // its current mean when active, and for an inactive j the mean in the
  // design with j added. Averaged over the gene replicates.
  virtual void flipCoefficients(BayesNetwork& m, int c, std::vector<double>& out) = 0;
};

// The model's hold on its engine. A copied model holds none until the
// driver builds one (the copy's engine state would belong to the original).
class EngineHolder {
 public:
  EngineHolder() = default;
  EngineHolder(const EngineHolder&) {}
  EngineHolder& operator=(const EngineHolder&) {
    p_.reset();
    return *this;
  }
  EngineHolder(EngineHolder&&) = default;
  EngineHolder& operator=(EngineHolder&&) = default;
  EngineHolder& operator=(std::unique_ptr<EvidenceEngine> p) {
    p_ = std::move(p);
    return *this;
  }
  EvidenceEngine* operator->() const { return p_.get(); }
  EvidenceEngine* get() const { return p_.get(); }
  explicit operator bool() const { return static_cast<bool>(p_); }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<EvidenceEngine> p_;
};

}  // namespace norvo

#endif
