// The loopback servers of tools/test_servers as the network tests see them: the folder the ctest
// fixture started them in (VARNEL2_TEST_SERVERS) and the ports it wrote to servers.env.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace varnel2::launcher::test_support {

// Reads the running test servers' folder and ports once, on the first call to get(), and keeps
// them in a function-local static for the rest of the run. load takes the folder from
// VARNEL2_TEST_SERVERS, reads servers.env as name=port lines and throws when either the variable
// or one of the two required ports is missing. The other methods only build URLs, proxy addresses
// and www paths from those values.
struct TestServers {
  std::filesystem::path dir;
  std::map<std::string, int> ports;

  static const TestServers& get() {
    static TestServers s = load();
    return s;
  }
  static TestServers load() {
    TestServers s;
    const char* dir = std::getenv("VARNEL2_TEST_SERVERS");
    if (!dir) throw std::runtime_error("VARNEL2_TEST_SERVERS is not set");
    s.dir = dir;
    std::ifstream env(s.dir / "servers.env");
    std::string line;
    while (std::getline(env, line)) {
      auto eq = line.find('=');
      // A line with no '=' is skipped, a repeated name keeps the last port read, and a value stoi
      // cannot parse throws.
      if (eq != std::string::npos) s.ports[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    }
    // Only these two names are checked here; any other name passed to url or proxy throws
    // out_of_range from at() when servers.env does not list it.
    if (!s.ports.count("fault_port") || !s.ports.count("nginx_port"))
      throw std::runtime_error("test servers are not running");
    return s;
  }
  std::string url(const std::string& which, const std::string& path,
                  const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(ports.at(which)) + "/varnel2/updates/" + path;
  }
  std::string fault(const std::string& scenario) const {
    return url("fault_port", "f/" + scenario);
  }
  std::string proxy(const std::string& which) const {
    return "127.0.0.1:" + std::to_string(ports.at(which));
  }
  std::string nginxUrl(const std::string& name) const {
    return "https://localhost:" + std::to_string(ports.at("nginx_port")) + "/" + name;
  }
  std::filesystem::path www(const std::string& name) const {
    return dir / "www" / "varnel2" / "updates" / name;
  }
  void writeWww(const std::string& name, const std::string& text) const {
    // Writes straight under www, not under www/varnel2/updates as www() does, and replaces any
    // file already there.
    std::ofstream(dir / "www" / name, std::ios::binary | std::ios::trunc) << text;
  }
};

}  // namespace varnel2::launcher::test_support
