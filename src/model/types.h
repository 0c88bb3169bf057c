// Container types shared by the host binding, the model, the likelihood
// engine and the sampler. Every container owns its memory, so an error or a
// user interrupt that unwinds the stack releases everything.
#ifndef NORVO_TYPES_H
#define NORVO_TYPES_H

#include <cstddef>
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

// One list of a FlatLists: a view of its entries, in order.
struct IndexSpan {
  const int* first;
  const int* last;
  const int* begin() const { return first; }
  const int* end() const { return last; }
  std::size_t size() const { return static_cast<std::size_t>(last - first); }
  bool empty() const { return first == last; }
};

// Many index lists in compressed form (CSR): list j is idx[ptr[j]] ..
// idx[ptr[j + 1] - 1]. Two allocations for all of them, instead of one per
// entry (std::list) or per list, to build and to free.
struct FlatLists {
  std::vector<std::size_t> ptr = std::vector<std::size_t>(1, 0);
  std::vector<int> idx;
  std::size_t size() const { return ptr.size() - 1; }
  IndexSpan operator[](std::size_t j) const {
    return IndexSpan{idx.data() + ptr[j], idx.data() + ptr[j + 1]};
  }
};
typedef std::list<Column> ColumnList;                     // design-matrix column owners

}  // namespace norvo

#endif
