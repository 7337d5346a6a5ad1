#pragma once
// The whole road on loopback for process tests: a chunkvault storing on disk, an edgecast
// in front of it and, when a test wants a live MPEG-TS source, a feedtap that reads it from
// UDP and pushes it into the chunkvault. Each service runs from this build, on ports
// picked just before it starts, with its logs in the test's directory.
//
//   e2e::Road road(dir);
//   ASSERT_TRUE(road.startVault()) << road.vaultLog();
//   PushSender pusher(road.pushPort); ...                      // or road.startFeedtap("cam1")
//   ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":8}])")) << road.edgeLog();
//   HttpAnswer playlist = road.get("/cam1/tracks-v1/index.m3u8");

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {

class Road {
 public:
  explicit Road(TempDir& dir) : dir_(dir) {
    fs::create_directories(dir_.path() / "store");
    fs::create_directories(dir_.path() / "logs");
  }

  static bool programsBuilt() {
    return !programPath("chunkvault").empty() && !programPath("edgecast").empty() && !programPath("feedtap").empty();
  }

  // A test's storage deletes nothing for the fill of the host's disk ("fill_percent" 100): the
  // machine that runs the suite may be nearly full, and what a test reads must stay stored.
  bool startVault() {
    auto write = [&] {
      vaultHttp = freeTcpPortPair();
      pushPort = freeTcpPort();
      writeFile(dir_.file("chunkvault.json"),
                R"({"http_port":)" + std::to_string(vaultHttp) + R"(,"tcp_port":)" + std::to_string(pushPort) +
                    R"(,"data_models":[{"id":"disk","type":"file","fill_percent":100,"path":")" + dir_.file("store") + R"("}])" +
                    (vaultResources.empty() ? "" : R"(,"resources":)" + vaultResources) + vaultExtra + "}");
    };
    write();
    vault_ = startChunkvault(dir_, programPath("chunkvault"), vaultHttp, write);
    return vault_->running() && curlRequest(dir_, vaultHttp, "GET", "/ping").status == 200;
  }
  // Stops the chunkvault (SIGTERM) and waits for its end. Its ports stay bound while it is
  // down (refusing connections as a stopped server does), so that neither a test running
  // beside nor an outgoing connection's local port takes them before restartVault.
  bool stopVault() {
    if (!vault_) return false;
    vault_->signal(SIGTERM);
    const bool stopped = vault_->wait(std::chrono::seconds(20)) == 0;
    holdPorts(vaultPortsHeld_, {vaultHttp, vaultHttp + 1, pushPort});
    return stopped;
  }
  // Kills the chunkvault (SIGKILL), as a crash does, and waits for its end; its ports are
  // held as by stopVault.
  bool killVault() {
    if (!vault_) return false;
    vault_->signal(SIGKILL);
    const bool ended = vault_->wait(std::chrono::seconds(20)).has_value();
    holdPorts(vaultPortsHeld_, {vaultHttp, vaultHttp + 1, pushPort});
    return ended;
  }
  // Starts the stopped chunkvault again on its ports, with what it stored.
  bool restartVault() {
    vaultPortsHeld_.clear();
    vault_ = startChunkvault(dir_, programPath("chunkvault"), vaultHttp, [] {});
    return vault_->running() && curlRequest(dir_, vaultHttp, "GET", "/ping").status == 200;
  }

  // `resources`: the JSON array of edgecast's resource list; `extra`: further top-level
  // members (with a leading comma), e.g. R"(,"client_session_control":true)".
  bool startEdge(const std::string& resources, const std::string& extra = "") {
    auto write = [&] {
      edgeHttp = freeTcpPort();
      std::vector<int> ports = edgeStorages;
      if (ports.empty()) {
        ports.push_back(vaultHttp);
        ports.insert(ports.end(), moreStorages.begin(), moreStorages.end());
      }
      std::string storages;
      for (int port : ports)
        storages += std::string(storages.empty() ? "" : ",") + R"("127.0.0.1:)" + std::to_string(port) + "\"";
      writeFile(dir_.file("edgecast.json"),
                R"({"http_port":)" + std::to_string(edgeHttp) + R"(,"storages":[)" + storages +
                    R"(],"storage_refresh_period":)" + std::to_string(refreshPeriod) +
                    R"(,"log_folder":")" +
                    dir_.file("logs") + R"(","resources":)" + resources + extra + "}");
    };
    write();
    edge_ = startEdgecast(dir_, programPath("edgecast"), write);
    return edge_->running() && edgeLog().find("Listening on port") != std::string::npos;
  }

  // Stops edgecast (SIGTERM) and waits for its end; its port is held as by stopVault.
  bool stopEdge() {
    if (!edge_) return false;
    edge_->signal(SIGTERM);
    const bool ended = edge_->wait(std::chrono::seconds(20)).has_value();
    holdPorts(edgePortsHeld_, {edgeHttp});
    return ended;
  }
  // Starts the stopped edgecast again on its port, with its configuration; the log of the
  // runs before goes on in logs/edgecast.before.log.
  bool restartEdge() {
    {
      std::ofstream(dir_.file("logs/edgecast.before.log"), std::ios::app) << edgeLog();
    }
    fs::remove(dir_.file("logs/edgecast.log"));
    edgePortsHeld_.clear();
    edge_ = startEdgecast(dir_, programPath("edgecast"), [] {});
    return edge_->running() && edgeLog().find("Listening on port") != std::string::npos;
  }

  // feedtap reading resource `id` from udp://127.0.0.1:udpPort, segments of
  // `targetDuration` seconds, pushed into the chunkvault.
  bool startFeedtap(const std::string& id, int targetDuration = 1) {
    return startFeedtap(std::vector<std::string>{id}, targetDuration);
  }
  // One feedtap reading each of `ids` from a UDP port of its own (udpTarget(id)).
  bool startFeedtap(const std::vector<std::string>& ids, int targetDuration = 1) {
    std::string resources;
    for (const auto& id : ids) {
      udpPorts_[id] = udpPort = freeUdpPort();
      resources += std::string(resources.empty() ? "" : ",") + R"({"id":")" + id + R"(","url":"udp://127.0.0.1:)" +
                   std::to_string(udpPort) + R"(","target_duration":)" + std::to_string(targetDuration) + "}";
    }
    udpPort = udpPorts_[ids.front()];
    writeFile(dir_.file("feedtap.json"), R"({"resources":[)" + resources +
                                             R"(],"nodes":[{"id":"vault","server":"127.0.0.1","port":)" +
                                             std::to_string(pushPort) + "}]}");
    feedtap_ = std::make_unique<Process>(std::vector<std::string>{programPath("feedtap"), "-c", dir_.file("feedtap.json")},
                                         dir_.file("feedtap.log"));
    return feedtap_->started();
  }
  // Stops the feedtap (SIGTERM) and waits for its end: the chunkvault's feed stops.
  bool stopFeedtap() {
    if (!feedtap_) return false;
    feedtap_->signal(SIGTERM);
    return feedtap_->wait(std::chrono::seconds(20)).has_value();
  }
  // Where a live source for feedtap sends its MPEG-TS (the first resource's, or `id`'s).
  std::string udpTarget() const { return "udp://127.0.0.1:" + std::to_string(udpPort) + "?pkt_size=1316"; }
  std::string udpTarget(const std::string& id) const {
    return "udp://127.0.0.1:" + std::to_string(udpPorts_.at(id)) + "?pkt_size=1316";
  }

  // Whether the chunkvault lists the resource.
  bool listed(const std::string& id) {
    return curlRequest(dir_, vaultHttp, "GET", "/list").body.find("\"" + id + "\"") != std::string::npos;
  }

  HttpAnswer get(const std::string& path) { return curlRequest(dir_, edgeHttp, "GET", path); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(edgeHttp) + path; }

  std::string vaultLog() const { return vault_ ? vault_->log() : std::string(); }
  std::string edgeLog() const { return edgecastLog(dir_); }
  std::string feedtapLog() const { return feedtap_ ? feedtap_->log() : std::string(); }
  std::string logs() const {
    const std::string before = readFile(dir_.file("logs/edgecast.before.log"));
    return "--- chunkvault\n" + vaultLog() + (before.empty() ? "" : "--- edgecast before its restart\n" + before) +
           "--- edgecast\n" + edgeLog() + "--- feedtap\n" + feedtapLog();
  }

  int vaultHttp = 0, pushPort = 0, edgeHttp = 0, udpPort = 0;
  // chunkvault's "resources" (a JSON array), written by startVault when not empty.
  std::string vaultResources;
  // Further top-level members of chunkvault's configuration (with a leading comma), e.g.
  // R"(,"forward_nodes":[...])", written by startVault.
  std::string vaultExtra;
  // edgecast's "storage_refresh_period" (seconds), written by startEdge.
  int refreshPeriod = 1;
  // The HTTP ports of further chunkvaults (other Roads' vaultHttp) that startEdge lists in
  // edgecast's "storages" after this road's own.
  std::vector<int> moreStorages;
  // When not empty, the HTTP ports of the chunkvaults that startEdge lists in edgecast's
  // "storages", in this order, instead of this road's own and moreStorages (an edgecast of a
  // road without a chunkvault of its own).
  std::vector<int> edgeStorages;

 private:
  TempDir& dir_;
  std::unique_ptr<Process> vault_, edge_, feedtap_;
  std::vector<std::unique_ptr<PortHolder>> vaultPortsHeld_, edgePortsHeld_;

  static void holdPorts(std::vector<std::unique_ptr<PortHolder>>& held, std::initializer_list<int> ports) {
    held.clear();
    for (int port : ports)
      if (port > 0) held.push_back(std::make_unique<PortHolder>(port, PortHolder::Kind::Unlistened));
  }
  std::map<std::string, int> udpPorts_;
};

}  // namespace e2e
