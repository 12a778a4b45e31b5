#include "app/testing/local_game.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace app::testing {

namespace {

// Game time starts at a fixed, recognisable instant; real time is now.
core::Timeline TimelineStartingNow(double rate) {
  const auto real = std::chrono::time_point_cast<core::Duration>(std::chrono::system_clock::now());
  const auto virt = std::chrono::time_point_cast<core::Duration>(
      std::chrono::sys_days(std::chrono::year{2026} / 1 / 1));
  return core::Timeline(virt, real, rate);
}

core::Result<nlohmann::json> Answer(const httplib::Result& res, const std::string& what) {
  if (!res) return core::Fail(core::Errorf("{}: {}", what, httplib::to_string(res.error())));
  if (res->status < 200 || res->status > 299) {
    return core::Fail(core::Errorf("{}: status {}: {}", what, res->status, res->body));
  }
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded()) return core::Fail(core::Errorf("{}: answer is not JSON", what));
  return j;
}

std::string Tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

}  // namespace

LocalGame::LocalGame(LocalGameOptions options, core::Timeline timeline)
    : options_(std::move(options)), timeline_(timeline) {}

LocalGame::~LocalGame() {
  if (halcyra_ && !halcyra_->Wait(std::chrono::milliseconds(0))) halcyra_->Stop(SIGKILL);
  saveLog();
}

core::Result<std::unique_ptr<LocalGame>> LocalGame::Start(LocalGameOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  if (ec) return core::Fail(core::Errorf("create {}: {}", options.dir.string(), ec.message()));
  std::unique_ptr<LocalGame> game(new LocalGame(options, TimelineStartingNow(options.rate)));

  std::vector<std::string> args = {"--timeline", game->timeline_.Format(), "--account-token",
                                   options.account_token};
  args.insert(args.end(), options.sim_args.begin(), options.sim_args.end());
  auto sim = core::StartLocalSim(options.sim_bin, args);
  if (!sim) return core::Fail(sim.error());
  game->sim_ = std::move(sim->process);
  game->sim_port_ = sim->port;
  game->api_base_url_ = sim->base_url;
  if (options.dashboard) game->dashboard_port_ = FreeLoopbackPort();

  std::string config =
      fmt::format("api_base_url: {}\ndb_path: {}\n", game->api_base_url_, game->DBPath().string());
  if (game->dashboard_port_ != 0) {
    config += fmt::format("dashboard_addr: 127.0.0.1:{}\n", game->dashboard_port_);
  }
  config += options.extra_config;
  if (!config.empty() && config.back() != '\n') config += '\n';
  std::ofstream(game->ConfigPath()) << config;
  return game;
}

core::Result<void> LocalGame::StartHalcyra(std::chrono::seconds limit) {
  if (halcyra_ && !halcyra_->Wait(std::chrono::milliseconds(0))) {
    return core::Fail(core::Errorf("halcyra is still running"));
  }
  saveLog();
  std::vector<std::string> env = {"KOSMARA_ACCOUNT_TOKEN=" + options_.account_token,
                                  "HALCYRA_TIMELINE=" + timeline_.Format()};
  env.insert(env.end(), options_.env.begin(), options_.env.end());
  auto p =
      core::Subprocess::Start({.argv = {options_.halcyra_bin, "-config", ConfigPath().string()},
                               .env = core::EnvironmentWith(env, {"LOG_LEVEL"})});
  if (!p) return core::Fail(core::Wrap(p.error(), "start halcyra"));
  halcyra_ = std::move(*p);
  log_saved_ = false;
  if (!halcyra_->WaitForStderr("halcyra ready", limit)) {
    return core::Fail(core::Errorf("halcyra did not become ready within {} s: {}", limit.count(),
                                   Tail(halcyra_->Stderr())));
  }
  return {};
}

std::optional<int> LocalGame::StopHalcyra(int sig, std::chrono::milliseconds limit) {
  if (!halcyra_) return std::nullopt;
  auto status = halcyra_->Stop(sig, limit);
  saveLog();
  return status;
}

std::optional<int> LocalGame::WaitHalcyra(std::chrono::milliseconds limit) {
  if (!halcyra_) return std::nullopt;
  auto status = halcyra_->Wait(limit);
  if (status) saveLog();
  return status;
}

std::optional<int> LocalGame::StopSim() {
  if (!sim_) return std::nullopt;
  return sim_->Stop(SIGTERM);
}

void LocalGame::saveLog() {
  if (log_saved_ || !halcyra_) return;
  std::ofstream(LogPath(), std::ios::app) << halcyra_->Stderr();
  log_saved_ = true;
}

core::Result<nlohmann::json> LocalGame::SimGet(const std::string& target) const {
  httplib::Client c("127.0.0.1", sim_port_);
  c.set_read_timeout(std::chrono::seconds(30));
  return Answer(c.Get(target), "GET " + target);
}

core::Result<nlohmann::json> LocalGame::SimPost(const std::string& target,
                                                const nlohmann::json& body) const {
  httplib::Client c("127.0.0.1", sim_port_);
  c.set_read_timeout(std::chrono::seconds(30));
  return Answer(c.Post(target, body.dump(), "application/json"), "POST " + target);
}

core::TimePoint LocalGame::VirtualNow() const {
  return timeline_.ToVirtual(
      std::chrono::time_point_cast<core::Duration>(std::chrono::system_clock::now()));
}

std::vector<nlohmann::json> ParseLogLines(std::string_view text) {
  std::vector<nlohmann::json> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace app::testing
