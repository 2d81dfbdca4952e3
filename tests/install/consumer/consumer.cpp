// A program of someone else's, built against the installed library: writes frame N of FILE as
// raw BGRA, top row first, and says why when the file cannot be opened.
#include <cstdio>
#include <cstdlib>
#include <tarnwick/tarnwick.hpp>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: consumer FILE N OUT.bgra\n");
    return 2;
  }
  try {
    tarnwick::Host host;
    tarnwick::Media media = host.open(argv[1]);
    const tarnwick::Picture picture = media.frame(std::atoll(argv[2]));
    std::FILE* out = std::fopen(argv[3], "wb");
    if (!out) return 4;
    for (int32_t y = 0; y < picture.height; ++y)
      std::fwrite(picture.row(y), 4, size_t(picture.width), out);
    std::printf("tarnwick %s: %dx%d\n", tarnwick::version(), picture.width, picture.height);
    return std::fclose(out) == 0 ? 0 : 4;
  } catch (const tarnwick::Error& e) {
    std::fprintf(stderr, "consumer: %s\nreason: %s\n", e.what(), e.reason().c_str());
    return int(e.status());
  }
}
