/* A test shim preloaded into the server process: shifts the wall clock
 * (CLOCK_REALTIME) and the monotonic clock (CLOCK_MONOTONIC, CLOCK_BOOTTIME)
 * by whole seconds read, at every call, from the file named by
 * FAKE_CLOCK_FILE ("<wall seconds> <monotonic seconds>"), so a test can set
 * the clock of a running server forward or back. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef int (*clock_fn)(clockid_t, struct timespec*);

int clock_gettime(clockid_t id, struct timespec* ts) {
    static clock_fn real = NULL;
    if (real == NULL) real = (clock_fn)dlsym(RTLD_NEXT, "clock_gettime");
    int rc = real(id, ts);
    const char* path = getenv("FAKE_CLOCK_FILE");
    if (rc != 0 || path == NULL) return rc;
    long long wall = 0, mono = 0;
    FILE* f = fopen(path, "r");
    if (f != NULL) {
        if (fscanf(f, "%lld %lld", &wall, &mono) != 2) wall = mono = 0;
        fclose(f);
    }
    if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) ts->tv_sec += wall;
    if (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_MONOTONIC_RAW || id == CLOCK_BOOTTIME)
        ts->tv_sec += mono;
    return rc;
}
