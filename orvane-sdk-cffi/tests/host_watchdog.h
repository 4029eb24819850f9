/* A watchdog for the host test programs whose failure would be a hang: armed
   with a limit and a name, it ends the process with a message naming what
   hung once the limit passes, so that the test fails instead of holding up
   the whole run. */
#ifndef HOST_WATCHDOG_H
#define HOST_WATCHDOG_H

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static pthread_mutex_t host_watchdog_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t host_watchdog_cv = PTHREAD_COND_INITIALIZER;
static const char* host_watchdog_what = NULL; /* armed while not NULL */
static struct timespec host_watchdog_deadline;
static int host_watchdog_started = 0;

static void* host_watchdog_main(void* arg) {
  (void)arg;
  pthread_mutex_lock(&host_watchdog_mu);
  for (;;) {
    if (host_watchdog_what == NULL) {
      pthread_cond_wait(&host_watchdog_cv, &host_watchdog_mu);
      continue;
    }
    if (pthread_cond_timedwait(&host_watchdog_cv, &host_watchdog_mu, &host_watchdog_deadline) != 0 &&
        host_watchdog_what != NULL) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      if (now.tv_sec > host_watchdog_deadline.tv_sec ||
          (now.tv_sec == host_watchdog_deadline.tv_sec && now.tv_nsec >= host_watchdog_deadline.tv_nsec)) {
        fprintf(stderr, "hung: %s\n", host_watchdog_what);
        fflush(stderr);
        _Exit(3);
      }
    }
  }
  return NULL;
}

/* Ends the process unless `host_watchdog_disarm` comes within `seconds`. */
static inline void host_watchdog_arm(int seconds, const char* what) {
  pthread_mutex_lock(&host_watchdog_mu);
  if (!host_watchdog_started) {
    pthread_t thread;
    host_watchdog_started = pthread_create(&thread, NULL, host_watchdog_main, NULL) == 0;
    if (host_watchdog_started) pthread_detach(thread);
  }
  clock_gettime(CLOCK_REALTIME, &host_watchdog_deadline);
  host_watchdog_deadline.tv_sec += seconds;
  host_watchdog_what = what;
  pthread_cond_broadcast(&host_watchdog_cv);
  pthread_mutex_unlock(&host_watchdog_mu);
}

static inline void host_watchdog_disarm(void) {
  pthread_mutex_lock(&host_watchdog_mu);
  host_watchdog_what = NULL;
  pthread_cond_broadcast(&host_watchdog_cv);
  pthread_mutex_unlock(&host_watchdog_mu);
}

#endif
