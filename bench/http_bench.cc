// HTTP layer benchmarks: parsing and writing the heads the server handles
// most (SOAP control requests and their answers), and the message reader.
//
//   http_bench [benchmark options]      run the micro-benchmarks
//   http_bench --serve-page [PORT]      serve a fixed page at /page until
//                                       SIGTERM or SIGINT (for bench/http_wrk.sh);
//                                       prints "port N" once listening
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "http/http_reader.h"
#include "http/packet.h"
#include "http/web_server.h"
#include "runtime/chain.h"

namespace {

const std::string kSoapHead =
    "POST /ContentDirectory/control HTTP/1.1\r\n"
    "HOST: 192.168.1.20:52323\r\n"
    "CONTENT-LENGTH: 475\r\n"
    "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
    "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
    "USER-AGENT: Linux/4.4 UPnP/1.0 Renderer/2.1\r\n"
    "Connection: keep-alive\r\n"
    "Accept-Encoding: identity\r\n"
    "\r\n";

// Times parsing one SOAP control request head and looking up its SOAPACTION field.
void BM_ParseSoapHead(benchmark::State& state) {
  std::string buffer = kSoapHead;
  for (auto _ : state) {
    // Copying into the same storage restores the head without allocating inside the timed loop.
    memcpy(buffer.data(), kSoapHead.data(), kSoapHead.size());  // parsing writes into it
    QeshPacket* packet = QeshPacket_Parse(buffer.data(), static_cast<int>(buffer.size()));
    benchmark::DoNotOptimize(QeshPacket_FieldValue(packet, "soapaction", 10));
    QeshPacket_Free(packet);
  }
  // Reports throughput as the head's bytes multiplied by the iterations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSoapHead.size()));
}
BENCHMARK(BM_ParseSoapHead);

void BM_ParseAndSerializeSoapHead(benchmark::State& state) {
  std::string buffer = kSoapHead;
  for (auto _ : state) {
    memcpy(buffer.data(), kSoapHead.data(), kSoapHead.size());
    QeshPacket* packet = QeshPacket_Parse(buffer.data(), static_cast<int>(buffer.size()));
    std::string out = QeshPacket_Serialize(packet);
    benchmark::DoNotOptimize(out.data());
    QeshPacket_Free(packet);
  }
}
BENCHMARK(BM_ParseAndSerializeSoapHead);

// Builds a typical control response head field by field; each length argument is the byte count of
// its literal, e.g. 25 for the content type and 44 for the server string.
void BM_BuildAndSerializeResponseHead(benchmark::State& state) {
  for (auto _ : state) {
    QeshPacket* packet = QeshPacket_New();
    QeshPacket_SetStatus(packet, 200, "OK", 2);
    QeshPacket_SetProtocolVersion(packet, "1.1", 3);
    QeshPacket_AddField(packet, "CONTENT-TYPE", 12, "text/xml; charset=\"utf-8\"", 25);
    // EXT carries an empty value, so its length is 0.
    QeshPacket_AddField(packet, "EXT", 3, "", 0);
    QeshPacket_AddField(packet, "SERVER", 6, "WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777", 44);
    QeshPacket_AddField(packet, "Content-Length", 14, "1234", 4);
    std::string out = QeshPacket_Serialize(packet);
    benchmark::DoNotOptimize(out.data());
    QeshPacket_Free(packet);
  }
}
BENCHMARK(BM_BuildAndSerializeResponseHead);

// Reader callback that consumes everything offered by moving *begin up to end.
void TakeAll(QeshHttpReader*, QeshPacket*, char*, int* begin, int end, int, void*, void*, int*) { *begin = end; }

// Three chunks of hex sizes 4, 5 and 1a (26 letters, with a chunk extension), then the zero chunk
// and the final blank line.
void BM_ReaderChunkedRequest(benchmark::State& state) {
  std::string message =
      "POST /ctl HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nWiki\r\n5\r\npedia\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";
  std::string buffer = message;
  // One reader serves every iteration and is reset after each message.
  QeshHttpReader* reader = QeshHttpReader_Create(1, TakeAll, nullptr, nullptr);
  for (auto _ : state) {
    memcpy(buffer.data(), message.data(), message.size());
    int at = 0;
    while (at < static_cast<int>(buffer.size())) {
      int consumed = 0, pause = 0;
      // A feed may take only part of what is offered, so the loop hands over the rest until
      // everything is consumed.
      QeshHttpReader_Feed(reader, buffer.data() + at, static_cast<int>(buffer.size()) - at, &consumed, &pause);
      // No progress ends the loop rather than spinning forever.
      if (consumed == 0) break;
      at += consumed;
    }
    QeshHttpReader_Reset(reader);
  }
  QeshHttpReader_Destroy(reader);
}
BENCHMARK(BM_ReaderChunkedRequest);

// --- The page server ---------------------------------------------------------

const std::string kPage = [] {
  // The page is built once: 43-character paragraphs are added until the text reaches 1000
  // characters, then the closing tags follow.
  std::string page = "<html><head><title>Bench</title></head><body>";
  while (page.size() < 1000) page += "<p>A fixed page of about one kilobyte.</p>";
  return page + "</body></html>";
}();

// Consumes each piece of the request as it arrives and answers only once done says the request is
// complete.
void ServePage(QeshWebSession* session, QeshPacket*, char*, int* begin, int end, int done, void*) {
  *begin = end;
  if (!done) return;
  QeshWebSession_BeginResponse(session, 200, "OK", "\r\nContent-Type: text/html", kQeshConstant);
  QeshWebSession_WriteBody(session, kPage.data(), kPage.size(), kQeshConstant, -1);
}

// The receive handler that OnSession installs on every new session; it answers once the request is
// complete.
void NotFound(QeshWebSession* session, QeshPacket*, char*, int* begin, int end, int done) {
  *begin = end;
  if (done) QeshWebSession_SendRaw(session, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 46, kQeshConstant, -1);
}

void OnSession(QeshWebSession* session, void*) { session->on_receive = NotFound; }

int RunPageServer(uint16_t port) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // The signals are blocked before any thread starts, so the stopper thread inherits the mask and
  // receives them through sigwait rather than by default termination.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  QeshChain* chain = QeshChain_Create();
  // Port 0 lets the system choose; GetPort reports the port actually bound, and 0 is treated as
  // failure.
  QeshWebServer* server = QeshWebServer_Create(chain, 1024, port, OnSession, nullptr);
  QeshWebServer_AddPrefixHandler(server, "page", 4, ServePage, nullptr);
  uint16_t bound = QeshWebServer_GetPort(server);
  if (bound == 0) {
    fprintf(stderr, "http_bench: cannot bind port %u\n", port);
    return 1;
  }
  // Waits for SIGTERM or SIGINT and stops the chain, which makes QeshChain_Start below return.
  std::thread stopper([chain, stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    QeshChain_Stop(chain);
  });
  // The line goes out only after binding and is flushed at once, so a script reading the pipe
  // learns the port before requests are sent.
  printf("port %u\n", bound);
  fflush(stdout);
  QeshChain_Start(chain);
  stopper.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--serve-page") == 0) {
    // Without a port argument the server binds port 0; atoi's value is cut to 16 bits, so 70000
    // becomes 4464.
    return RunPageServer(static_cast<uint16_t>(argc >= 3 ? atoi(argv[2]) : 0));
  }
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so any argument left over is reported and
  // ends the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
