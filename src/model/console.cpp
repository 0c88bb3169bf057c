// The native library's console (see console.h).
#include "model/console.h"

#include <R_ext/Print.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace norvo {

namespace {

// Console state of one thread: when active, say() collects text in pending, cuts it into lines and
// stores those worth keeping instead of printing.
struct QuietState {
  bool active = false;
  bool keep_all = false;
  std::size_t max_lines = 0;
  std::string pending;                 // the line being printed
  std::vector<std::string> problems;   // distinct problem lines
  long dropped = 0;
};

// Each thread has its own copy, so no lock is needed, but quieting one thread leaves the others
// printing.
thread_local QuietState quiet_state;

bool isProblem(const std::string& line) {
  return line.find("Error:") != std::string::npos ||
         line.find("Warning:") != std::string::npos;
}

void keepLine(QuietState& q, const std::string& line) {
  if (q.keep_all) {
    q.problems.push_back(line);
    return;
  }
  if (!isProblem(line)) return;
  // Known lines are turned away before the limit is tested, so repeating a stored line never
  // raises dropped.
  if (std::find(q.problems.begin(), q.problems.end(), line) != q.problems.end()) return;
  if (q.problems.size() < q.max_lines) q.problems.push_back(line);
  else ++q.dropped;
}

}  // namespace

void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  QuietState& q = quiet_state;
  if (!q.active) {
    Rvprintf(fmt, ap);
    va_end(ap);
    return;
  }
  char buf[1024];
  const int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the untruncated length: for 1500 characters only the 1023 in the buffer may
  // be appended.
  q.pending.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(buf) - 1));
  std::size_t nl;
  // One call may end several lines or none; an unfinished rest waits for the next call.
  while ((nl = q.pending.find('\n')) != std::string::npos) {
    keepLine(q, q.pending.substr(0, nl));
    q.pending.erase(0, nl + 1);
  }
  // A problem report without a line end is kept at once.
  if (!q.keep_all && isProblem(q.pending)) {
    keepLine(q, q.pending);
    q.pending.clear();
  }
}

QuietConsole::QuietConsole(std::size_t max_lines, bool keep_all) {
  QuietState& q = quiet_state;
  q.active = true;
  q.keep_all = keep_all;
  q.max_lines = max_lines;
  q.pending.clear();
  q.problems.clear();
  q.dropped = 0;
}

QuietConsole::~QuietConsole() {
  // State is not stacked: ending any QuietConsole makes its thread print again.
  QuietState& q = quiet_state;
  q.active = false;
  q.pending.clear();
  q.problems.clear();
}

// Call this on the quieted thread while its QuietConsole still exists, since the destructor clears
// the stored lines.
std::vector<std::string> consoleProblems() {
  std::vector<std::string> out = quiet_state.problems;
  if (quiet_state.keep_all && !quiet_state.pending.empty()) out.push_back(quiet_state.pending);
  if (quiet_state.dropped > 0)
    out.push_back("Warning: " + std::to_string(quiet_state.dropped) +
                  " more distinct problem lines");
  return out;
}

}  // namespace norvo
