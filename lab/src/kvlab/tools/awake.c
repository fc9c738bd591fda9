/* Keeps one CPU from going idle while a lab run lasts.
 *
 *   awake CPU SECONDS
 *
 * On a virtual machine an idle CPU is halted and handed back to the
 * hypervisor, and waking it for the interrupt that says "packets are
 * queued for you" took up to 2 ms: the routers' forwarding, steered to that
 * CPU, stood still while the prober sent its train, and every answer of the
 * routers before the bottleneck came back at once with the tails (gaps of
 * 0 to 1 us). This loop keeps the CPU busy at the lowest priority there is
 * (SCHED_IDLE), so any softirq or task that wants the CPU gets it at once.
 *
 * It ends when the process that started it ends (PR_SET_PDEATHSIG, and its
 * parent checked as it spins) and after SECONDS at the most, so a lab run
 * that is killed leaves nothing spinning.
 */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: awake CPU SECONDS\n");
        return 2;
    }
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || parent == 1) return 1;
    const int cpu = atoi(argv[1]);
    const double seconds = atof(argv[2]);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        perror("awake: sched_setaffinity");
        return 1;
    }
    struct sched_param param = {0};
    if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
        perror("awake: sched_setscheduler");
        return 1;
    }
    const double end = now() + seconds;
    for (unsigned long i = 0;; ++i) {
        if ((i & 0xFFFFF) == 0 && (getppid() != parent || now() > end)) return 0;
    }
}
