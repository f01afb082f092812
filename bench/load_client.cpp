// Load client for the WebSocket services: each request opens a new TLS connection,
// completes the WebSocket handshake, sends one JSON text, waits for the answer and
// closes, as a web page does. Prints requests per second and latency percentiles.
//
//   harbseal_load_client --port P --path /ws/echo --clients 16 --requests 2000
//                        [--body '{"data":"x"}'] [--host 127.0.0.1] [--seconds 60]
//                        [--show-answer]
// A request counts as served only when its answer reports success.
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/WebSocket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 9991;
  std::string path = "/ws/echo";
  std::string body = R"({"type":"0","data":"benchmark"})";
  int clients = 1;
  int requests = 500;
  double seconds = 60;
  bool showAnswer = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--show-answer") {
      o.showAnswer = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) break;
    std::string v = argv[i + 1];
    if (k == "--host") o.host = v;
    else if (k == "--port") o.port = std::atoi(v.c_str());
    else if (k == "--path") o.path = v;
    else if (k == "--body") o.body = v;
    else if (k == "--clients") o.clients = std::atoi(v.c_str());
    else if (k == "--requests") o.requests = std::atoi(v.c_str());
    else if (k == "--seconds") o.seconds = std::atof(v.c_str());
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  Poco::Net::Context::Ptr context =
      new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
  context->disableStatelessSessionResumption();

  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::mutex lock;
  std::vector<double> latencies;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration<double>(o.seconds);

  auto worker = [&] {
    std::vector<double> mine;
    std::vector<char> buffer(1 << 20);
    while (next.fetch_add(1) < o.requests && std::chrono::steady_clock::now() < deadline) {
      auto t0 = std::chrono::steady_clock::now();
      try {
        Poco::Net::HTTPSClientSession session(o.host, static_cast<Poco::UInt16>(o.port), context);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, o.path,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTTPResponse response;
        Poco::Net::WebSocket ws(session, request, response);
        ws.sendFrame(o.body.data(), static_cast<int>(o.body.size()), Poco::Net::WebSocket::FRAME_TEXT);
        int flags = 0;
        int n = ws.receiveFrame(buffer.data(), static_cast<int>(buffer.size()), flags);
        ws.close();
        std::string answer(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
        if (o.showAnswer) std::printf("%s\n", answer.c_str());
        // An answer that reports a failure is no served request.
        if (answer.find("\"success\":true") == std::string::npos) {
          ++failures;
          continue;
        }
      } catch (const std::exception&) {
        ++failures;
        continue;
      }
      mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::lock_guard<std::mutex> guard(lock);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    if (latencies.empty()) return 0.0;
    size_t i = static_cast<size_t>(p * (latencies.size() - 1) + 0.5);
    return latencies[i];
  };
  std::printf("clients=%d requests=%zu failures=%d seconds=%.2f rps=%.1f p50_ms=%.2f p99_ms=%.2f\n",
              o.clients, latencies.size(), failures.load(), elapsed, latencies.size() / elapsed, pct(0.50),
              pct(0.99));
  return failures.load() == 0 ? 0 : 1;
}
