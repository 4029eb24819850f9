/* This process's threads, counted from /proc (Linux): all of them, or the
   library's runtime workers by name, "orvane-rt", or "orvane-rt-" and a
   number when there are several. Its blocking threads ("orvane-rt-blk") come
   and go with the work given to them and are not counted as workers. */
#ifndef WORKER_THREADS_H
#define WORKER_THREADS_H

#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>

static inline int is_worker_name(const char* name) {
  static const char stem[] = "orvane-rt";
  const char* rest;
  if (strncmp(name, stem, sizeof stem - 1) != 0) return 0;
  rest = name + sizeof stem - 1;
  if (*rest == '\n' || *rest == '\0') return 1;
  if (*rest++ != '-' || !isdigit((unsigned char)*rest)) return 0;
  while (isdigit((unsigned char)*rest)) ++rest;
  return *rest == '\n' || *rest == '\0';
}

static inline int any_name(const char* name) {
  (void)name;
  return 1;
}

/* The threads whose name `counted` accepts; -1 when /proc cannot be read. */
static inline int threads_named(int (*counted)(const char*)) {
  DIR* tasks = opendir("/proc/self/task");
  struct dirent* e;
  int n = 0;
  if (tasks == NULL) return -1;
  while ((e = readdir(tasks)) != NULL) {
    char path[300], name[64];
    FILE* f;
    if (e->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    f = fopen(path, "r");
    if (f == NULL) continue;
    if (fgets(name, sizeof name, f) != NULL && counted(name)) ++n;
    fclose(f);
  }
  closedir(tasks);
  return n;
}

/* The number of worker threads; -1 when /proc cannot be read. */
static inline int worker_threads(void) { return threads_named(is_worker_name); }

/* The number of this process's threads; -1 when /proc cannot be read. */
static inline int process_threads(void) { return threads_named(any_name); }

#endif
