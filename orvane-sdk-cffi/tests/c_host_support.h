/* Helpers of the plain C host test programs: checks that count failures,
   bounded polling for what other threads do, and a mutex-guarded counter. */
#ifndef C_HOST_SUPPORT_H
#define C_HOST_SUPPORT_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

/* Checks may fail on any host thread. */
static pthread_mutex_t host_failures_mu = PTHREAD_MUTEX_INITIALIZER;
static int host_failures = 0;

static inline void host_failed(void) {
  pthread_mutex_lock(&host_failures_mu);
  ++host_failures;
  pthread_mutex_unlock(&host_failures_mu);
}

#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      host_failed();                                                      \
    }                                                                     \
  } while (0)

#define CHECK_CODE(expected, call)                                                                 \
  do {                                                                                             \
    int32_t got_ = (call);                                                                         \
    if (got_ != (expected)) {                                                                      \
      fprintf(stderr, "%s:%d: %s gave %d, expected %d\n", __FILE__, __LINE__, #call, (int)got_, \
              (int)(expected));                                                                    \
      host_failed();                                                                               \
    }                                                                                              \
  } while (0)

static inline double host_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Polls `done(arg)` until it holds; 0 only when a correct run is stuck (30 s). */
static inline int eventually(int (*done)(void*), void* arg) {
  const double deadline = host_now() + 30.0;
  while (!done(arg)) {
    struct timespec nap = {0, 200000};
    if (host_now() > deadline) return 0;
    nanosleep(&nap, NULL);
  }
  return 1;
}

typedef struct counter {
  pthread_mutex_t mu;
  uint64_t value;
} counter;

#define COUNTER_INIT {PTHREAD_MUTEX_INITIALIZER, 0}

static inline void counter_add(counter* c, uint64_t n) {
  pthread_mutex_lock(&c->mu);
  c->value += n;
  pthread_mutex_unlock(&c->mu);
}

static inline uint64_t counter_get(counter* c) {
  uint64_t v;
  pthread_mutex_lock(&c->mu);
  v = c->value;
  pthread_mutex_unlock(&c->mu);
  return v;
}

#endif
