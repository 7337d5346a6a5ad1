#pragma once
// The "/api/config.json" endpoint of the services: read the configuration file, or
// replace it with a posted text after the service's own loader has accepted it.
//
// A posted text is written to "<path>.tmp" (mode 0600, synced to disk), checked by the
// loader, and only then renamed over the configuration file, so the file on disk is
// always one that loads. The caller then asks its main loop to reload. A refused text is
// answered with the reason after the status text, naming the configuration file the
// operator knows (never the temporary one).

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace admin {

// One answer, independent of the HTTP layer.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ConfigFile {
 public:
  // Loads text as the service's configuration at path() (the text of the temporary file,
  // read by nobody else); true when it is acceptable. Otherwise reason says why, as the
  // loader's Error line does, e.g. can`t read http port: "http_port" is "8o" in
  // /etc/edgecast.json.
  using Loader = std::function<bool(const std::string& text, std::string& reason)>;

  ConfigFile(std::string path, Loader loader);

  // GET: 200 with the file text ("Content-Type: application/json", "Cache-Control:
  // no-store"), or 404 "Config not found".
  Reply get() const;

  // POST: installs body as the new configuration. On success (200, as get() answers
  // with the new file) onInstalled has been called. Errors: 400 "Empty config", 500
  // "Can't open tmp file for new config.", 400 "Config syntax incorrect" followed by a
  // line with the reason (also for JSON nested too deeply, and when the loader throws),
  // 500 "Can't install new config." (the old file stays in place in every error case, and
  // no ".tmp" file is left behind). peerAddress only goes to the log.
  Reply post(const std::string& body, const std::string& peerAddress,
             const std::function<void()>& onInstalled) const;

  const std::string& path() const { return filePath; }

 private:
  Reply refusedReply(const std::string& reason) const;

  std::string filePath;
  Loader loader;
};

}  // namespace admin
