// queue_publish: publishes messages to JetStream as the agents publish
// their results, for the loopback test of kovrin-queue and its benchmark.
//
//   queue_publish URL < LINES
//
// Each line of standard input is SUBJECT TAB MSG-ID TAB DELIVERY TAB
// PAYLOAD; the message gets the headers Nats-Msg-Id (when not empty) and
// Kovrin-Delivery (when not empty).  Prints "published N, duplicates D".
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <string>

#include "agent/nats_link.h"

int main(int argc, char** argv) {
  using namespace kovrin::agent;
  if (argc != 2) {
    std::fprintf(stderr, "usage: queue_publish URL < SUBJECT<TAB>ID<TAB>DELIVERY<TAB>PAYLOAD lines\n");
    return 2;
  }
  NatsAccess access;
  access.servers.emplace_back(argv[1]);
  std::string error;
  natsConnection* nc = connect(access, "queue_publish", &error);
  if (nc == nullptr) {
    std::fprintf(stderr, "queue_publish: %s\n", error.c_str());
    return 1;
  }
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) {
    std::fprintf(stderr, "queue_publish: %s\n", nats_error(NATS_ERR).c_str());
    return 1;
  }
  uint64_t published = 0;
  uint64_t duplicates = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t a = line.find('\t');
    size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    size_t c = b == std::string::npos ? b : line.find('\t', b + 1);
    if (c == std::string::npos) {
      std::fprintf(stderr, "queue_publish: a line without its four fields\n");
      return 2;
    }
    const std::string subject = line.substr(0, a);
    const std::string id = line.substr(a + 1, b - a - 1);
    const std::string delivery = line.substr(b + 1, c - b - 1);
    const std::string payload = line.substr(c + 1);
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size()));
    if (s == NATS_OK && !id.empty()) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
    if (s == NATS_OK && !delivery.empty()) s = natsMsgHeader_Set(msg, kDeliveryHeader, delivery.c_str());
    jsPubAck* ack = nullptr;
    if (s == NATS_OK) s = js_PublishMsg(&ack, js, msg, nullptr, nullptr);
    natsMsg_Destroy(msg);
    if (s != NATS_OK) {
      std::fprintf(stderr, "queue_publish: %s: %s\n", subject.c_str(), nats_error(s).c_str());
      return 1;
    }
    ++published;
    if (ack->Duplicate) ++duplicates;
    jsPubAck_Destroy(ack);
  }
  std::printf("published %" PRIu64 ", duplicates %" PRIu64 "\n", published, duplicates);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats_Close();
  return 0;
}
