// The two evidence engines behind the model's face (model/evidence_engine.h)
// and the one place that chooses between them.
//
// GramEngine is the engine that runs: one GramEvidence per condition on
// GramColumns, the per-run data (sparse columns, response sums and, in
// posterior mode, the Gram matrix), which it may share read-only with the
// engines of other chains. DenseEngine is the literal reference on the
// model's own design matrices (design.cpp, evidence.cpp, incremental.cpp),
// the tests' oracle.
#ifndef NORVO_LIKELIHOOD_ENGINE_H
#define NORVO_LIKELIHOOD_ENGINE_H

#include <memory>
#include <vector>

#include "likelihood/gram.h"
#include "model/BayesNetwork.h"

namespace norvo {

// The per-run data of the Gram engine for model m: sparse columns and
// response sums, and (posterior mode) the Gram matrix within m's budget,
// its columns formed when first needed.
std::shared_ptr<const GramColumns> makeGramData(const BayesNetwork& m);
// The engine of m.engine_kind; the Gram engine on `shared` data, or on data
// of its own when none is given.
std::unique_ptr<EvidenceEngine> makeEngine(const BayesNetwork& m,
                                           std::shared_ptr<const GramColumns> shared = nullptr);

class GramEngine : public EvidenceEngine {
 public:
  GramEngine(const BayesNetwork& m, std::shared_ptr<const GramColumns> data);

  void start(BayesNetwork& m, int c) override;
  void scoreFlip(BayesNetwork& m, int c, int r, int kind) override;
  void commitFlip(BayesNetwork& m, int c) override;
  void coefficients(BayesNetwork& m, int c, int g, arma::vec& b) override;
  int designColumns(const BayesNetwork& m, int c) const override;
  double responseSquare(const BayesNetwork& m, int c, int g) const override;
  void save(const BayesNetwork& m, int c, bool commits) override;
  void restore(BayesNetwork& m, int c) override;
  void flipScores(BayesNetwork& m, int c) override;
  void flipScore(int j, double* logdet, double* resid_term) const override;
  const double* flipLogdets() const override { return flip_logdet_.data(); }
  const double* flipResids() const override { return flip_resid_.data(); }
  void flipCoefficients(BayesNetwork& m, int c, std::vector<double>& out) override;

  GramEvidence& evidence(int c) { return conds_[c]; }
  const GramColumns& data() const { return *data_; }

 private:
  std::shared_ptr<const GramColumns> data_;
  std::vector<GramEvidence> conds_;
  GramEvidence::Saved saved_;
  ColumnList saved_columns_;
  bool saved_factor_ = false;
  std::vector<double> flip_logdet_, flip_resid_;
};

class DenseEngine : public EvidenceEngine {
 public:
  void start(BayesNetwork& m, int c) override;
  void scoreFlip(BayesNetwork& m, int c, int r, int kind) override;
  void commitFlip(BayesNetwork& m, int c) override;
  void coefficients(BayesNetwork& m, int c, int g, arma::vec& b) override;
  int designColumns(const BayesNetwork& m, int c) const override;
  double responseSquare(const BayesNetwork& m, int c, int g) const override;
  void save(const BayesNetwork& m, int c, bool commits) override;
  void restore(BayesNetwork& m, int c) override;
  void flipScores(BayesNetwork& m, int c) override;
  void flipScore(int j, double* logdet, double* resid_term) const override;
  const double* flipLogdets() const override { return flip_logdet_.data(); }
  const double* flipResids() const override { return flip_resid_.data(); }
  void flipCoefficients(BayesNetwork& m, int c, std::vector<double>& out) override;

 private:
  arma::mat X_, Xcov_, Xcov_inv_, X_Xcov_inv_;
  ColumnList columns_;
  std::vector<double> flip_logdet_, flip_resid_;
};

// The Gram engine of a model that runs one (tests inspect its state).
GramEngine& gramEngine(BayesNetwork& m);

}  // namespace norvo

#endif
