/* The yardstick of the core's line protocol: a minimal line server in C that
 * says it is ready, then answers every request line with one response frame
 * for the id it finds at the start of the line, written with one write call
 * as it comes (the core flushes each frame too). It ends at end of input. */

#include <string.h>
#include <unistd.h>

static const char kReady[] =
    "{\"protocol\":1,\"type\":\"ready\",\"version\":\"0.0.0\",\"windowless\":true}\n";
static const char kHead[] = "{\"id\":";
static const char kTail[] =
    ",\"result\":{\"backend\":\"peer\",\"version\":\"0.0.0\",\"windowless\":true},"
    "\"type\":\"response\"}\n";

static int write_all(const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, bytes, size);
    if (n <= 0) return 0;
    bytes += n, size -= (size_t)n;
  }
  return 1;
}

/* The digits of the first number in the line: "[12,..." or {"id":12,...}. */
static int answer(const char* line, size_t size) {
  char frame[256];
  size_t at = sizeof kHead - 1, i = 0;
  memcpy(frame, kHead, at);
  while (i < size && (line[i] < '0' || line[i] > '9')) ++i;
  while (i < size && line[i] >= '0' && line[i] <= '9' && at < 40) frame[at++] = line[i++];
  if (at == sizeof kHead - 1) frame[at++] = '0';
  memcpy(frame + at, kTail, sizeof kTail - 1);
  return write_all(frame, at + sizeof kTail - 1);
}

int main(void) {
  static char buffer[1 << 16];
  size_t kept = 0;
  if (!write_all(kReady, sizeof kReady - 1)) return 1;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, buffer + kept, sizeof buffer - kept);
    if (got <= 0) return 0;
    size_t end = kept + (size_t)got, start = 0;
    for (char* newline; (newline = memchr(buffer + start, '\n', end - start));) {
      size_t length = (size_t)(newline - (buffer + start));
      if (!answer(buffer + start, length)) return 0;
      start += length + 1;
    }
    kept = end - start;
    if (kept == sizeof buffer) kept = 0; /* a line longer than the buffer is dropped */
    memmove(buffer, buffer + start, kept);
  }
}
