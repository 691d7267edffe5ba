#pragma once
// One loaded collection, as loadSDC returns it.

#include <cstdint>
#include <memory>
#include <string>

class SDCMetadata;

class SkyCollection {
 public:
  explicit SkyCollection(std::shared_ptr<SDCMetadata> descriptor);  // uuid from the descriptor, state 2

  const std::string& getId() const;  // the descriptor's basename
  // One line: "{uuid}({state}) - {id}: {f0}-{f1} MHz @ {start, ctime form} for {duration}".
  std::string to_string() const;

  std::string uuid;
  int64_t state;
  std::shared_ptr<SDCMetadata> descriptor;
};
