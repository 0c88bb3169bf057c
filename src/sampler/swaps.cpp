// Swap bookkeeping: which regulators of a kind may currently swap activity.
#include "model/BayesNetwork.h"

namespace norvo {

// Rebuilds the partner relations of regulator r in condition c from r's own
// candidate list: its partners are the candidates whose state is v. Keeps the
// partner sets symmetric and the swappable set equal to the regulators with
// at least one partner.
void BayesNetwork::update_swaps(const IntListArray* candidates, IntSetGrid& swaps,
                                IntSetArray& swappable, IntGrid& states, int r,
                                int v, int c) {
  IntSetArray& partners = swaps[c];
  IntSet& open = swappable[c];

  // Drop r's current relations (iterating over a copy, so that a partner set
  // that names r itself cannot invalidate the loop).
  const IntSet old = partners[r];
  for (IntSet::const_iterator j = old.begin(); j != old.end(); ++j) {
    partners[*j].erase(r);
    if (partners[*j].empty()) open.erase(*j);
  }
  partners[r].clear();

  // Relate r to every candidate in the required state.
  const IntList& cand = (*candidates)[r];
  for (IntList::const_iterator j = cand.begin(); j != cand.end(); ++j) {
    if (states[c][*j] != v) continue;
    partners[r].insert(*j);
    open.insert(r);
    partners[*j].insert(r);
    open.insert(*j);
  }
  if (partners[r].empty()) open.erase(r);
}

}  // namespace norvo
