#pragma once
// The web/ folder as built into the program (generated at build time by embed_web.cmake).

#include <cstddef>

namespace brevane::api {

struct EmbeddedFile {
  const char* path;  // relative to web/, "/"-separated; nullptr ends the list
  const unsigned char* data;
  size_t size;
};
const EmbeddedFile* EmbeddedWebFiles();

}  // namespace brevane::api
