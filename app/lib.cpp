#include "app/lib.hpp"

#include <cstdio>

#include "app/update_cache.hpp"

namespace zarn::app {

int run(int, char**) {
  // Until the window shell lands, run validates the settings it knows.
  if (auto ok = update_cache::init_settings(); !ok) {
    std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace zarn::app
