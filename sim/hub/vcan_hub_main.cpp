// vcan_hub: serves virtual CAN buses to other processes over loopback TCP.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

#include "vcan_hub/hub_options.hpp"
#include "vcan_hub/hub_server.hpp"

namespace {

std::atomic<velmarin_can_bridge::vcan_hub::HubServer*> g_server{nullptr};

extern "C" void on_stop_signal(int) {
  if (auto* server = g_server.load()) {
    server->stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmarin_can_bridge::vcan_hub;
  HubOptions options;
  try {
    options = parse_hub_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    std::cerr << "vcan_hub: " << error.what() << "\n" << hub_usage();
    return 2;
  }
  if (options.help) {
    std::cout << hub_usage();
    return 0;
  }
  try {
    HubServer server(options.config, options.quiet ? nullptr : &std::cerr);
    g_server = &server;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // SIGINT ignored on entry stays ignored, as for any program started in
    // the background: whoever started it stops it with SIGTERM.
    struct sigaction on_entry {};
    sigaction(SIGINT, nullptr, &on_entry);
    if (on_entry.sa_handler != SIG_IGN) sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::cout << "vcan_hub: listening on " << server.address() << ":" << server.port()
              << std::endl;
    server.run();
    g_server = nullptr;
    std::cerr << "vcan_hub: stopped" << std::endl;
  } catch (const std::exception& error) {
    std::cerr << "vcan_hub: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
