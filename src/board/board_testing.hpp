#pragma once
// A seam for the unit tests, whose simulated boards listen on loopback addresses of
// their own (127.x.y.z:80), which is_board_address refuses otherwise. Once allowed, an
// exact address counts as a board's for the rest of the process. Never used by the app.

#include <string>

namespace dovra {

void allow_test_board_address(const std::string& address);

}  // namespace dovra
