#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/QuorvelApp.h"
#include "core/Paths.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    // Answered before GTK starts: the updater runs this on a new bundle to
    // prove it starts, with or without a display.
    std::ifstream in(quorvel::core::bundleDir() + "/Resources/info.json");
    const nlohmann::json info = nlohmann::json::parse(in, nullptr, false);
    const auto version = info.is_object() ? info.find("bundleVersion") : info.end();
    if (!info.is_object() || version == info.end() || !version->is_string()) {
      std::cerr << "Quorvel: no version in the bundle's Resources/info.json\n";
      return 1;
    }
    std::cout << "Quorvel " << version->get<std::string>() << "\n";
    return 0;
  }
  return quorvel::app::runQuorvelApp(argc, argv);
}
