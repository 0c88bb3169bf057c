// The network step's pass over the edges of a regulator-target table
// (host/network.h). It answers the plain tables only, and hands every other
// one back to R (NULL), whose steps then give the same result or the error
// that names the fault. All its scratch is R vectors it protects: no C++
// object that owns memory is alive when an allocation may raise an R error.
// Only the look-up of the targets runs on threads, and it reads memory
// only.
#include "host/network.h"

#include <algorithm>

#include <climits>
#include <cmath>
#include <cstdint>

#include "host/column_threads.h"

namespace {

bool asciiString(SEXP s) {
  for (const char* p = CHAR(s); *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) > 127) return false;
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Text that as_ids() rewrites as a number: [-+]?[0-9]+(\.[0-9]+)?[eE][+]?[0-9]+
// and nothing else.
bool scientific(SEXP s) {
  const char* p = CHAR(s);
  if (*p == '+' || *p == '-') ++p;
  if (!digit(*p)) return false;
  while (digit(*p)) ++p;
  if (*p == '.') {
    ++p;
    if (!digit(*p)) return false;
    while (digit(*p)) ++p;
  }
  if (*p != 'e' && *p != 'E') return false;
  ++p;
  if (*p == '+') ++p;
  if (!digit(*p)) return false;
  while (digit(*p)) ++p;
  return *p == '\0';
}

// A plain vector of `type`: no attributes and not ALTREP (its elements are
// then read in place).
bool plain(SEXP x, SEXPTYPE type) {
  return TYPEOF(x) == type && ATTRIB(x) == R_NilValue && !ALTREP(x);
}

// Open addressing on the addresses of cached strings: equal ASCII strings
// are one cached object, so equal addresses are equal strings. Every slot
// holds a string and its 1-based entry (0 for a free slot), in the
// storage of an R raw vector of tableBytes(n) bytes for up to n strings.
struct Slot {
  SEXP key;
  int at;
};

int tableSize(R_xlen_t n) {
  int size = 1;
  while (size < n + n / 2 + 2) size <<= 1;
  return size;
}

R_xlen_t tableBytes(R_xlen_t n) {
  return static_cast<R_xlen_t>(tableSize(n)) * static_cast<R_xlen_t>(sizeof(Slot));
}

class StringTable {
 public:
  StringTable(SEXP storage, R_xlen_t n)
      : slot_(reinterpret_cast<Slot*>(RAW(storage))),
        mask_(static_cast<unsigned>(tableSize(n) - 1)) {
    for (unsigned k = 0; k <= mask_; ++k) slot_[k] = Slot{R_NilValue, 0};
  }
  // The 1-based entry of s, 0 if absent.
  int find(SEXP s) const { return slot_[place(s)].at; }
  // Enters s as entry `at` (1-based) unless it is there; returns its entry.
  int insert(SEXP s, int at) {
    Slot& slot = slot_[place(s)];
    if (slot.at == 0) slot = Slot{s, at};
    return slot.at;
  }

 private:
  unsigned place(SEXP s) const {
    std::uint64_t v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s));
    v ^= v >> 17;
    v *= 0x9E3779B97F4A7C15ULL;
    unsigned h = static_cast<unsigned>(v >> 32) & mask_;
    while (slot_[h].at != 0 && slot_[h].key != s) h = (h + 1) & mask_;
    return h;
  }
  Slot* slot_;
  unsigned mask_;
};

SEXP listOf(const char* const* names, const SEXP* values, int n) {
  const SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  const SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int k = 0; k < n; ++k) {
    SET_VECTOR_ELT(out, k, values[k]);
    SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
  }
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

}  // namespace

extern "C" SEXP networkEdges(SEXP source, SEXP target, SEXP genes, SEXP weight, SEXP type,
                             SEXP threads) {
  if (!plain(source, STRSXP) || !plain(target, STRSXP) || TYPEOF(genes) != STRSXP ||
      ALTREP(genes) || TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 ||
      INTEGER(threads)[0] == NA_INTEGER || INTEGER(threads)[0] < 1)
    return R_NilValue;
  const int n_threads = INTEGER(threads)[0];
  const R_xlen_t m_long = XLENGTH(source);
  const R_xlen_t n_genes_long = XLENGTH(genes);
  if (m_long < 1 || m_long > INT_MAX / 2 || XLENGTH(target) != m_long ||
      n_genes_long > INT_MAX / 4)
    return R_NilValue;
  const int m = static_cast<int>(m_long);
  const int n_genes = static_cast<int>(n_genes_long);
  const bool has_weight = weight != R_NilValue;
  if (has_weight && !((plain(weight, REALSXP) || plain(weight, INTSXP)) && XLENGTH(weight) == m))
    return R_NilValue;
  const bool has_type = type != R_NilValue;
  if (has_type && !(plain(type, STRSXP) && XLENGTH(type) == m)) return R_NilValue;
  const SEXP* gene_ids = STRING_PTR_RO(genes);
  const SEXP* src = STRING_PTR_RO(source);
  const SEXP* tgt = STRING_PTR_RO(target);

  int n_protect = 0;
  auto hold = [&n_protect](SEXP x) {
    PROTECT(x);
    ++n_protect;
    return x;
  };
  auto giveUp = [&n_protect]() {
    UNPROTECT(n_protect);
    return R_NilValue;
  };

  // Targets: every entry's gene (1-based), or a code past the genes for
  // the distinct other targets in order of first appearance. A matched
  // gene must be an ASCII ID of its own (no other gene can then be the
  // same text); other targets must be ASCII IDs.
  StringTable gene_table(hold(Rf_allocVector(RAWSXP, tableBytes(n_genes))), n_genes);
  for (int j = 0; j < n_genes; ++j) gene_table.insert(gene_ids[j], j + 1);
  const SEXP t_code_v = hold(Rf_allocVector(INTSXP, m));
  int* t_code = INTEGER(t_code_v);
  // The look-ups touch no R object but the string addresses read here:
  // blocks of edges on threads, each counting its other targets and NAs.
  const int block = 8192;
  const int n_blocks = (m + block - 1) / block;
  const SEXP counts_v = hold(Rf_allocVector(INTSXP, 2 * static_cast<R_xlen_t>(n_blocks)));
  int* block_counts = INTEGER(counts_v);
  const SEXP na = NA_STRING;
  norvo::forEachColumn(n_blocks, std::max(1, std::min(n_threads, n_blocks)), [&](int b, int) {
    int others = 0, missing = 0;
    const int end = std::min(m, (b + 1) * block);
    for (int i = b * block; i < end; ++i) {
      const SEXP s = tgt[i];
      missing += s == na;
      const int g = gene_table.find(s);
      t_code[i] = g;
      others += g == 0;
    }
    block_counts[2 * b] = others;
    block_counts[2 * b + 1] = missing;
  });
  int n_other_edges = 0;
  for (int b = 0; b < n_blocks; ++b) {
    if (block_counts[2 * b + 1] > 0) return giveUp();
    n_other_edges += block_counts[2 * b];
  }
  // Every gene that is a target, checked once (an empty target would be
  // an empty gene, and NA is no target).
  {
    const SEXP checked_v = hold(Rf_allocVector(RAWSXP, n_genes + 1));
    unsigned char* checked = RAW(checked_v);
    for (int j = 0; j <= n_genes; ++j) checked[j] = 0;
    for (int i = 0; i < m; ++i) {
      const int g = t_code[i];
      if (g == 0 || checked[g]) continue;
      checked[g] = 1;
      const SEXP s = gene_ids[g - 1];
      if (CHAR(s)[0] == '\0' || !asciiString(s) || scientific(s)) return giveUp();
    }
  }
  int n_other = 0;
  if (n_other_edges > 0) {
    const SEXP other_v = hold(Rf_allocVector(STRSXP, n_other_edges));
    StringTable other_table(hold(Rf_allocVector(RAWSXP, tableBytes(n_other_edges))),
                            n_other_edges);
    for (int i = 0; i < m; ++i) {
      if (t_code[i] != 0) continue;
      const SEXP s = tgt[i];
      int at = other_table.find(s);
      if (at == 0) {
        if (CHAR(s)[0] == '\0' || !asciiString(s) || scientific(s)) return giveUp();
        SET_STRING_ELT(other_v, n_other, s);
        at = other_table.insert(s, ++n_other);
      }
      t_code[i] = n_genes + at;
    }
  }
  const int n_code = n_genes + n_other;

  // Sources: every entry's code among the distinct sources in order of
  // first appearance (runs of one source are looked up once).
  int n_runs = 1;
  for (int i = 1; i < m; ++i) n_runs += src[i] != src[i - 1];
  const SEXP regs_all = hold(Rf_allocVector(STRSXP, n_runs));
  StringTable reg_table(hold(Rf_allocVector(RAWSXP, tableBytes(n_runs))), n_runs);
  const SEXP s_code_v = hold(Rf_allocVector(INTSXP, m));
  int* s_code = INTEGER(s_code_v);
  int n_reg = 0;
  for (int i = 0; i < m; ++i) {
    const SEXP s = src[i];
    if (i > 0 && s == src[i - 1]) {
      s_code[i] = s_code[i - 1];
      continue;
    }
    int at = reg_table.find(s);
    if (at == 0) {
      if (s == NA_STRING || CHAR(s)[0] == '\0' || !asciiString(s) || scientific(s))
        return giveUp();
      SET_STRING_ELT(regs_all, n_reg, s);
      at = reg_table.insert(s, ++n_reg);
    }
    s_code[i] = at;
  }

  // Weights: finite numbers (integers without NA).
  const double* w_real = nullptr;
  const int* w_int = nullptr;
  if (has_weight) {
    if (TYPEOF(weight) == REALSXP) {
      w_real = REAL(weight);
      for (int i = 0; i < m; ++i)
        if (!std::isfinite(w_real[i])) return giveUp();
    } else {
      w_int = INTEGER(weight);
      for (int i = 0; i < m; ++i)
        if (w_int[i] == NA_INTEGER) return giveUp();
    }
  }
  auto weightOf = [w_real, w_int](int i) {
    return w_real != nullptr ? w_real[i] : (w_int != nullptr ? static_cast<double>(w_int[i]) : 1.0);
  };

  // Types: one of the three names as written, one per regulator.
  const SEXP reg_kind_v = hold(Rf_allocVector(INTSXP, n_reg));
  int* reg_kind = INTEGER(reg_kind_v);
  for (int r = 0; r < n_reg; ++r) reg_kind[r] = 0;
  if (has_type) {
    const SEXP names = hold(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("tf"));
    SET_STRING_ELT(names, 1, Rf_mkChar("mirna"));
    SET_STRING_ELT(names, 2, Rf_mkChar("other"));
    const SEXP tf = STRING_ELT(names, 0), mirna = STRING_ELT(names, 1), other = STRING_ELT(names, 2);
    const SEXP* types = STRING_PTR_RO(type);
    for (int i = 0; i < m; ++i) {
      const SEXP s = types[i];
      const int k = s == tf ? 1 : (s == mirna ? 2 : (s == other ? 3 : 0));
      if (k == 0) return giveUp();
      int& rk = reg_kind[s_code[i] - 1];
      if (rk == 0) rk = k;
      else if (rk != k) return giveUp();
    }
  } else {
    for (int r = 0; r < n_reg; ++r) reg_kind[r] = 1;
  }

  // Duplicated source-target pairs: the edges of every source in order,
  // each target marked with the last source that had it. Where every
  // source's edges come together (one run each), that is the table's order.
  const bool grouped = n_runs == n_reg;
  const SEXP work_v = hold(Rf_allocVector(
      INTSXP, n_code + (grouped ? 0 : static_cast<R_xlen_t>(n_reg) + 1 + m)));
  int* mark = INTEGER(work_v);
  for (int c = 0; c < n_code; ++c) mark[c] = 0;
  const SEXP keep_v = hold(Rf_allocVector(RAWSXP, m));
  unsigned char* keep = RAW(keep_v);
  int n_dup = 0;
  auto visit = [&](int i) {
    int& last = mark[t_code[i] - 1];
    keep[i] = last != s_code[i];
    n_dup += !keep[i];
    last = s_code[i];
  };
  if (grouped) {
    for (int i = 0; i < m; ++i) visit(i);
  } else {
    // start[r] .. start[r + 1] - 1: the places of source r + 1's edges.
    int* start = mark + n_code;
    int* order = start + n_reg + 1;
    for (int r = 0; r <= n_reg; ++r) start[r] = 0;
    for (int i = 0; i < m; ++i) ++start[s_code[i]];
    for (int r = 0; r < n_reg; ++r) start[r + 1] += start[r];
    for (int i = 0; i < m; ++i) order[start[s_code[i] - 1]++] = i;
    for (int k = 0; k < m; ++k) visit(order[k]);
  }
  // Edges to other targets; regulators left with a target, and those whose
  // weights there are all 0.
  const SEXP left_v = hold(Rf_allocVector(LGLSXP, n_reg));
  const SEXP zero_v = hold(Rf_allocVector(LGLSXP, n_reg));
  int* left = LOGICAL(left_v);
  int* zero = LOGICAL(zero_v);
  for (int r = 0; r < n_reg; ++r) left[r] = zero[r] = 0;
  int n_absent = 0;
  for (int i = 0; i < m; ++i) {
    if (!keep[i]) continue;
    if (t_code[i] > n_genes) {
      keep[i] = 0;
      ++n_absent;
      continue;
    }
    left[s_code[i] - 1] = 1;
    if (weightOf(i) != 0) zero[s_code[i] - 1] = 1;  // a weight other than 0
  }
  for (int r = 0; r < n_reg; ++r) zero[r] = left[r] && !zero[r];
  int n_kept = 0;
  for (int i = 0; i < m; ++i) {
    if (keep[i] && zero[s_code[i] - 1]) keep[i] = 0;
    n_kept += keep[i];
  }

  const SEXP regs = hold(Rf_allocVector(STRSXP, n_reg));
  for (int r = 0; r < n_reg; ++r) SET_STRING_ELT(regs, r, STRING_ELT(regs_all, r));
  // With every edge kept, the codes are the result as they stand (and so
  // are double weights).
  const bool all = n_kept == m;
  const SEXP reg_out = all ? s_code_v : hold(Rf_allocVector(INTSXP, n_kept));
  const SEXP gene_out = all ? t_code_v : hold(Rf_allocVector(INTSXP, n_kept));
  const SEXP kind_out = hold(Rf_allocVector(INTSXP, n_kept));
  const SEXP weight_out = all && w_real != nullptr ? weight : hold(Rf_allocVector(REALSXP, n_kept));
  {
    int* ro = INTEGER(reg_out);
    int* go = INTEGER(gene_out);
    int* ko = INTEGER(kind_out);
    double* wo = weight_out == weight ? nullptr : REAL(weight_out);
    int at = 0;
    for (int i = 0; i < m; ++i) {
      if (!keep[i]) continue;
      ro[at] = s_code[i];
      go[at] = t_code[i];
      ko[at] = reg_kind[s_code[i] - 1];
      if (wo != nullptr) wo[at] = weightOf(i);
      ++at;
    }
  }
  const SEXP counts = hold(Rf_allocVector(INTSXP, 3));
  INTEGER(counts)[0] = n_dup;
  INTEGER(counts)[1] = n_absent;
  INTEGER(counts)[2] = n_other;
  const char* const names[] = {"regs", "reg", "gene", "kind", "weight", "left", "zero", "counts"};
  const SEXP values[] = {regs, reg_out, gene_out, kind_out, weight_out, left_v, zero_v, counts};
  const SEXP out = listOf(names, values, 8);
  UNPROTECT(n_protect);
  return out;
}

extern "C" SEXP scientificEntries(SEXP x) {
  if (TYPEOF(x) != STRSXP) return R_NilValue;
  const R_xlen_t n = XLENGTH(x);
  if (n > INT_MAX) return R_NilValue;
  // One pass: every entry ASCII (else R's steps), and how many hold an
  // "e" or "E" and look like a number in scientific notation.
  int count = 0;
  for (R_xlen_t k = 0; k < n; ++k) {
    const SEXP s = STRING_ELT(x, k);
    if (s == NA_STRING) continue;
    if (!asciiString(s)) return R_NilValue;
    count += scientific(s);
  }
  const SEXP out = PROTECT(Rf_allocVector(INTSXP, count));
  int at = 0;
  if (count > 0)
    for (R_xlen_t k = 0; k < n; ++k) {
      const SEXP s = STRING_ELT(x, k);
      if (s != NA_STRING && scientific(s)) INTEGER(out)[at++] = static_cast<int>(k + 1);
    }
  UNPROTECT(1);
  return out;
}
