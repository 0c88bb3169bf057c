// Container types shared by the host binding, the model, the likelihood
// engine and the sampler. Every container owns its memory, so an error or a
// user interrupt that unwinds the stack releases everything.
#ifndef NORVO_TYPES_H
#define NORVO_TYPES_H

#include <list>
#include <set>
#include <utility>
#include <vector>

namespace norvo {

// Regulator type codes.
enum RegulatorType { TYPE_TF = 0, TYPE_MIRNA = 1, TYPE_OTHER = 2 };

typedef std::list<int> IntList;                           // doubly linked list of indices
typedef std::vector<IntList> IntListArray;                // one list per regulator or gene
typedef std::set<int> IntSet;                             // ordered set of distinct indices
typedef std::vector<IntSet> IntSetArray;                  // [c] or [j]
typedef std::vector<IntSetArray> IntSetGrid;              // [c][j]
typedef std::vector<std::vector<int> > IntGrid;           // states [c][j], nrep [k][c], Q_pair [q][2]
typedef std::vector<double> DoubleVec;                    // per-regulator or per-gene numbers
typedef std::vector<std::vector<double> > DoubleGrid;     // K_prior [i][j], weights [j][k]
typedef std::vector<std::vector<std::vector<double> > > Expr3;  // expression [c][g][r]
typedef std::pair<int, int> Column;                       // (regulator index, type code)
typedef std::list<Column> ColumnList;                     // design-matrix column owners

}  // namespace norvo

#endif
