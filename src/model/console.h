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
// problem lines (at most `max_lines` of them; further ones are counted), or
// with `keep_all` every line in order: the console of a chain that runs off
// R's thread, whose lines the host hands back.
class QuietConsole {
 public:
  explicit QuietConsole(std::size_t max_lines = 20, bool keep_all = false);
  ~QuietConsole();
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;
};

// The lines kept by the QuietConsole alive on this thread (none when no
// console is quiet), with a last line counting the problem lines not kept;
// an unfinished last line of a keep_all console is included.
std::vector<std::string> consoleProblems();

}  // namespace norvo

#endif
