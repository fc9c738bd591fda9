/* A deliberately slowed prober, to show that the timing checks catch one:
 * preloaded into kovrin, it makes every sendto of more than SLOWSEND_MIN
 * bytes (default 200: the load packets, not the 60-byte measurement
 * packets) sleep SLOWSEND_US microseconds (default 200) first, so the load
 * block leaves stretched.
 *
 *   gcc -O2 -shared -fPIC -o slowsend.so slowsend.c -ldl
 *   printf '#!/bin/sh\nLD_PRELOAD=%s exec %s "$@"\n' $PWD/slowsend.so $KOVRIN > slow-kovrin
 *   chmod +x slow-kovrin
 *   sudo /usr/bin/python3 -m pytest lab/tests/test_kovrin.py --kovrin ./slow-kovrin -k "udp or send_times"
 *
 * Not used by any check; docs/lab.md gives what it showed.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

typedef ssize_t (*sendto_fn)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);

static long env_long(const char *name, long fallback) {
    const char *v = getenv(name);
    return v && *v ? strtol(v, NULL, 10) : fallback;
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t tolen) {
    static sendto_fn real;
    if (!real) real = (sendto_fn)dlsym(RTLD_NEXT, "sendto");
    if ((long)len > env_long("SLOWSEND_MIN", 200)) {
        long us = env_long("SLOWSEND_US", 200);
        struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
        nanosleep(&ts, NULL);
    }
    return real(fd, buf, len, flags, to, tolen);
}
