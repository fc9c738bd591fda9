/* A bare loop of sendto calls: the reference for how fast a block of
 * identical packets can leave the host namespace.
 *
 *   sendloop DST COUNT SIZE SPORT DPORT TTL
 *
 * Sends COUNT identical UDP datagrams of SIZE bytes (IP header included),
 * from port SPORT to port DPORT with TTL TTL, through a raw socket with
 * IP_HDRINCL, back to back, reading the wall clock before each send as the
 * prober does, and prints one line:
 *   count N size S median_us M mean_us A min_us L max_us H failed F
 * with the statistics of the intervals between consecutive send times.
 * The lab passes the prober's load-packet ports and TTL (train.py,
 * netlab.sendloop_argv).
 *
 * An IPv6 DST is sent to as the prober sends its IPv6 train: a raw IPv6
 * socket that takes the whole packet (IPPROTO_RAW, IPV6_HDRINCL), a 40-byte
 * header with hop limit TTL, flow label 0 and the source the route to DST
 * gives, and a UDP header with its checksum (mandatory over IPv6), computed
 * once: the packets are identical.  Run it only through the lab's guard (inside a lab
 * host namespace).
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

enum { max_count = 10000, max_size = 1500 };

static int cmp_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static unsigned char pkt[max_size];

/* The IPv4 packet in pkt, its socket in *fd and its address in *to; 0 on success. */
static int prepare4(const struct in_addr *dst, int size, int sport, int dport, int ttl, int *fd,
                    struct sockaddr_in *to) {
    *fd = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (*fd < 0) { perror("socket"); return -1; }
    int one = 1;
    if (setsockopt(*fd, IPPROTO_IP, IP_HDRINCL, &one, sizeof one) < 0) { perror("IP_HDRINCL"); return -1; }

    pkt[0] = 0x45;
    pkt[2] = (unsigned char)(size >> 8); pkt[3] = (unsigned char)size;
    pkt[8] = (unsigned char)ttl;
    pkt[9] = 17;
    memcpy(pkt + 16, &dst->s_addr, 4);     /* source 0: the kernel fills it in */
    pkt[20] = (unsigned char)(sport >> 8); pkt[21] = (unsigned char)(sport & 0xff);
    pkt[22] = (unsigned char)(dport >> 8); pkt[23] = (unsigned char)(dport & 0xff);
    pkt[24] = (unsigned char)((size - 20) >> 8); pkt[25] = (unsigned char)(size - 20);
    /* UDP checksum 0: none. */

    memset(to, 0, sizeof *to);
    to->sin_family = AF_INET;
    to->sin_addr = *dst;
    return 0;
}

/* The IPv6 packet in pkt, its socket in *fd and its address in *to; 0 on success. */
static int prepare6(const struct in6_addr *dst, int size, int sport, int dport, int hops, int *fd,
                    struct sockaddr_in6 *to) {
    memset(to, 0, sizeof *to);
    to->sin6_family = AF_INET6;
    to->sin6_addr = *dst;
    /* The source: whatever the route to dst gives (connect only picks it). */
    struct sockaddr_in6 probe = *to, local;
    probe.sin6_port = htons(9);
    socklen_t len = sizeof local;
    int u = socket(AF_INET6, SOCK_DGRAM, 0);
    if (u < 0 || connect(u, (struct sockaddr *)&probe, sizeof probe) < 0 ||
        getsockname(u, (struct sockaddr *)&local, &len) < 0) {
        perror("sendloop: route to destination");
        return -1;
    }
    close(u);
    *fd = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
    if (*fd < 0) { perror("socket"); return -1; }
    int one = 1;
    if (setsockopt(*fd, IPPROTO_IPV6, IPV6_HDRINCL, &one, sizeof one) < 0) { perror("IPV6_HDRINCL"); return -1; }

    int plen = size - 40;
    pkt[0] = 0x60;                         /* version 6, traffic class 0, flow label 0 */
    pkt[4] = (unsigned char)(plen >> 8); pkt[5] = (unsigned char)plen;
    pkt[6] = 17;
    pkt[7] = (unsigned char)hops;
    memcpy(pkt + 8, &local.sin6_addr, 16);
    memcpy(pkt + 24, dst, 16);
    unsigned char *u8 = pkt + 40;
    u8[0] = (unsigned char)(sport >> 8); u8[1] = (unsigned char)(sport & 0xff);
    u8[2] = (unsigned char)(dport >> 8); u8[3] = (unsigned char)(dport & 0xff);
    u8[4] = (unsigned char)(plen >> 8); u8[5] = (unsigned char)plen;
    /* Checksum over the pseudo-header (addresses, length, next header) and the datagram. */
    uint32_t sum = (uint32_t)plen + 17;
    for (int i = 8; i < 40; i += 2) sum += (uint32_t)(pkt[i] << 8 | pkt[i + 1]);
    for (int i = 0; i < plen; i += 2) sum += (uint32_t)(u8[i] << 8 | (i + 1 < plen ? u8[i + 1] : 0));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    uint16_t c = (uint16_t)~sum;
    if (c == 0) c = 0xffff;
    u8[6] = (unsigned char)(c >> 8); u8[7] = (unsigned char)(c & 0xff);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: sendloop DST COUNT SIZE SPORT DPORT TTL\n");
        return 2;
    }
    struct in_addr dst;
    struct in6_addr dst6;
    int ipv6 = 0;
    if (inet_pton(AF_INET6, argv[1], &dst6) == 1) {
        ipv6 = 1;
    } else if (!inet_aton(argv[1], &dst)) {
        fprintf(stderr, "sendloop: bad address %s\n", argv[1]);
        return 2;
    }
    int count = atoi(argv[2]), size = atoi(argv[3]);
    int sport = atoi(argv[4]), dport = atoi(argv[5]), ttl = atoi(argv[6]);
    if (count < 2 || count > max_count || size < (ipv6 ? 48 : 28) || size > max_size || sport < 1 || sport > 65535 ||
        dport < 1 || dport > 65535 || ttl < 1 || ttl > 255) {
        fprintf(stderr, "sendloop: count 2..%d, size 28..%d (IPv6 48..), ports 1..65535, ttl 1..255\n", max_count,
                max_size);
        return 2;
    }
    memset(pkt, 0, sizeof pkt);
    struct sockaddr_in6 to6;
    struct sockaddr_in to;
    int fd;
    if (ipv6 ? prepare6(&dst6, size, sport, dport, ttl, &fd, &to6) < 0
             : prepare4(&dst, size, sport, dport, ttl, &fd, &to) < 0)
        return 1;
    struct sockaddr *to_addr = ipv6 ? (struct sockaddr *)&to6 : (struct sockaddr *)&to;
    socklen_t to_len = ipv6 ? sizeof to6 : sizeof to;

    static double t[max_count];
    int failed = 0;
    for (int i = 0; i < count; i++) {
        struct timeval tv;
        gettimeofday(&tv, NULL);
        t[i] = (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
        if (sendto(fd, pkt, (size_t)size, 0, to_addr, to_len) < 0) failed++;
    }
    static double d[max_count];
    double sum = 0;
    for (int i = 1; i < count; i++) { d[i - 1] = (t[i] - t[i - 1]) * 1e6; sum += d[i - 1]; }
    qsort(d, (size_t)(count - 1), sizeof d[0], cmp_double);
    printf("count %d size %d median_us %.3f mean_us %.3f min_us %.3f max_us %.3f failed %d\n",
           count, size, d[(count - 1) / 2], sum / (count - 1), d[0], d[count - 2], failed);
    close(fd);
    return failed == count ? 1 : 0;
}
