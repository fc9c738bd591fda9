/* natsperm: what a NATS server lets one user do, subject by subject.
 *
 *   natsperm URL CA_FILE USER PASSWORD_FILE INBOX_PREFIX ACTION...
 *
 * Connects as USER (TLS, the server's certificate checked against CA_FILE;
 * the connection's inbox prefix INBOX_PREFIX, as an agent's), then tries
 * each ACTION in turn, "pub:SUBJECT" (one empty message) or "sub:SUBJECT",
 * and prints "ACTION allowed" or "ACTION refused: TEXT": refused when the
 * server answers the action with a permissions violation before the ping
 * that follows it comes back.  Exit 0 once every action has been tried,
 * 2 when the connection fails (its error on standard error).
 */
#include <nats/nats.h>

#include <stdio.h>
#include <string.h>

static volatile int refusals;
static char refusal[512];

static void on_error(natsConnection *nc, natsSubscription *sub, natsStatus s, void *closure) {
  (void)sub;
  (void)closure;
  if (s == NATS_NOT_PERMITTED) {
    const char *text = NULL;
    natsConnection_GetLastError(nc, &text);
    snprintf(refusal, sizeof refusal, "%s", text ? text : natsStatus_GetText(s));
    __atomic_add_fetch(&refusals, 1, __ATOMIC_SEQ_CST);
  }
}

static int read_line(const char *path, char *buf, size_t size) {
  FILE *f = fopen(path, "r");
  if (f == NULL || fgets(buf, (int)size, f) == NULL) {
    if (f) fclose(f);
    return -1;
  }
  fclose(f);
  buf[strcspn(buf, "\n")] = '\0';
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: natsperm URL CA_FILE USER PASSWORD_FILE INBOX_PREFIX pub:SUBJECT|sub:SUBJECT...\n");
    return 2;
  }
  char password[256];
  if (read_line(argv[4], password, sizeof password) != 0) {
    fprintf(stderr, "natsperm: cannot read %s\n", argv[4]);
    return 2;
  }
  natsOptions *opts = NULL;
  natsConnection *nc = NULL;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, argv[1]);
  if (s == NATS_OK) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(opts, argv[2]);
  if (s == NATS_OK) s = natsOptions_SetUserInfo(opts, argv[3], password);
  if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(opts, argv[5]);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, on_error, NULL);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, false);
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  if (s != NATS_OK) {
    fprintf(stderr, "natsperm: %s: %s\n", natsStatus_GetText(s), nats_GetLastError(NULL));
    return 2;
  }
  for (int i = 6; i < argc; i++) {
    const char *action = argv[i];
    int before = __atomic_load_n(&refusals, __ATOMIC_SEQ_CST);
    natsSubscription *sub = NULL;
    if (strncmp(action, "pub:", 4) == 0) {
      s = natsConnection_Publish(nc, action + 4, "", 0);
    } else if (strncmp(action, "sub:", 4) == 0) {
      s = natsConnection_SubscribeSync(&sub, nc, action + 4);
    } else {
      fprintf(stderr, "natsperm: %s: not pub:SUBJECT or sub:SUBJECT\n", action);
      return 2;
    }
    if (s == NATS_OK) s = natsConnection_FlushTimeout(nc, 5000);
    /* The error callback runs on the library's own thread: give it a moment. */
    for (int k = 0; k < 50 && __atomic_load_n(&refusals, __ATOMIC_SEQ_CST) == before; k++) nats_Sleep(10);
    if (__atomic_load_n(&refusals, __ATOMIC_SEQ_CST) != before) {
      printf("%s refused: %s\n", action, refusal);
    } else if (s != NATS_OK) {
      printf("%s failed: %s\n", action, natsStatus_GetText(s));
    } else {
      printf("%s allowed\n", action);
    }
    fflush(stdout);
    natsSubscription_Destroy(sub);
  }
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  return 0;
}
