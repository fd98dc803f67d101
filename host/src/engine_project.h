#pragma once
// What the host tells the UI engine: where its data lies (relative to the host's directory; the
// engine resolves it) and the arguments for the UI code's entry point.
#include <string>
#include <vector>

namespace varnel2::host {

inline constexpr char kEngineDataDirectory[] = "data";
// Name of the asset folder inside the data directory, as the engine's packaging lays it out.
inline constexpr char kEngineAssetDirectoryName[] = "ui_assets";

struct EngineProject {
  std::string dataDirectory = kEngineDataDirectory;
  std::vector<std::string> arguments;  // UTF-8, in command-line order

  std::string AssetDirectory() const { return dataDirectory + "\\" + kEngineAssetDirectoryName; }
  std::string IcuDataFile() const { return dataDirectory + "\\icudtl.dat"; }
  std::string UiCodeLibrary() const { return dataDirectory + "\\app.so"; }
};

}  // namespace varnel2::host
