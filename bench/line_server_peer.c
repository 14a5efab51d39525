/* The yardstick of the core's line protocol: a minimal line server in C that
 * says it is ready, then answers every request line with one response frame
 * for the id it finds at the start of the line, written with one write call
 * as it comes (the core flushes each frame too). It ends at end of input.
 *
 * With "--reader-thread" it keeps the core's structure instead: one thread
 * only reads, and hands each read's lines to a second thread that answers
 * them (a mutex and a condition variable, the plain way). That is the cost of
 * a reader thread of its own, measured without anything else of the core. */

#define _GNU_SOURCE /* memrchr */
#include <pthread.h>
#include <stdlib.h>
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

/* Lines read and not yet answered, whole, under `lock`. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static char* pending;
static size_t pending_size, pending_capacity;
static int input_ended;

static void* answer_lines(void* unused) {
  char* taken = NULL;
  size_t taken_capacity = 0;
  (void)unused;
  for (;;) {
    size_t size, start = 0, capacity;
    char* swap;
    pthread_mutex_lock(&lock);
    while (pending_size == 0 && !input_ended) pthread_cond_wait(&arrived, &lock);
    if (pending_size == 0) {
      pthread_mutex_unlock(&lock);
      return NULL;
    }
    /* The two buffers change places: the reader fills the other meanwhile. */
    swap = taken, taken = pending, pending = swap;
    capacity = taken_capacity, taken_capacity = pending_capacity, pending_capacity = capacity;
    size = pending_size, pending_size = 0;
    pthread_mutex_unlock(&lock);
    for (char* newline; (newline = memchr(taken + start, '\n', size - start));) {
      size_t length = (size_t)(newline - (taken + start));
      if (!answer(taken + start, length)) exit(0);
      start += length + 1;
    }
  }
}

static int hand_over(const char* lines, size_t size) {
  pthread_mutex_lock(&lock);
  if (pending_size + size > pending_capacity) {
    size_t capacity = pending_capacity ? pending_capacity : 1 << 16;
    while (capacity < pending_size + size) capacity *= 2;
    char* grown = realloc(pending, capacity);
    if (!grown) {
      pthread_mutex_unlock(&lock);
      return 0;
    }
    pending = grown, pending_capacity = capacity;
  }
  memcpy(pending + pending_size, lines, size);
  pending_size += size;
  pthread_cond_signal(&arrived);
  pthread_mutex_unlock(&lock);
  return 1;
}

static int serve_with_reader_thread(void) {
  static char buffer[1 << 16];
  size_t kept = 0;
  pthread_t answerer;
  if (pthread_create(&answerer, NULL, answer_lines, NULL) != 0) return 1;
  if (!write_all(kReady, sizeof kReady - 1)) return 1;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, buffer + kept, sizeof buffer - kept);
    if (got <= 0) break;
    size_t end = kept + (size_t)got;
    char* last = memrchr(buffer, '\n', end);
    size_t whole = last ? (size_t)(last - buffer) + 1 : 0;
    if (whole && !hand_over(buffer, whole)) return 1;
    kept = end - whole;
    if (kept == sizeof buffer) kept = 0; /* a line longer than the buffer is dropped */
    memmove(buffer, buffer + whole, kept);
  }
  pthread_mutex_lock(&lock);
  input_ended = 1;
  pthread_cond_signal(&arrived);
  pthread_mutex_unlock(&lock);
  pthread_join(answerer, NULL);
  return 0;
}

int main(int argc, char** argv) {
  static char buffer[1 << 16];
  if (argc > 1 && strcmp(argv[1], "--reader-thread") == 0) return serve_with_reader_thread();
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
