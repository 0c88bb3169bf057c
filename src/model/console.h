// The native library's console. Every line the sampler prints goes through
// say(): to R's console as usual, or, inside a QuietConsole scope, nowhere
// except that the lines reporting a problem ("Error:" or "Warning:") are
// kept, so the caller can turn them into R warnings without a log file.
#ifndef NORVO_CONSOLE_H
#define NORVO_CONSOLE_H

#include <string>
#include <vector>

namespace norvo {

// printf-style output of the native library.
void say(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// While alive, say() prints nothing on this thread and keeps the distinct
// problem lines (at most `max_lines` of them; further ones are counted).
class QuietConsole {
 public:
  explicit QuietConsole(std::size_t max_lines = 20);
  ~QuietConsole();
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;
};

// The problem lines of the QuietConsole alive on this thread (none when no
// console is quiet), with a last line counting those not kept.
std::vector<std::string> consoleProblems();

}  // namespace norvo

#endif
