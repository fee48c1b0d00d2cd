#pragma once
// Desktop alerts about the fleet: boards that went missing, came back or appeared,
// gathered into one notification per kind and batch, so that a rack losing power is
// one alert and not forty, and a board that only blinked is none.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.hpp"

namespace dovra {

struct AlertTiming {
  // Boards of one kind whose alerts fall due within this span share one notification.
  std::chrono::milliseconds batch{10'000};
  // A board back within this span of going missing raises no alert at all.
  std::chrono::milliseconds flap{60'000};
};

class AlertBatcher {
public:
  using Clock = std::chrono::steady_clock;
  explicit AlertBatcher(AlertTiming timing = {}) : timing_(timing) {}

  // `labelled`: whether the user gave the board a label. Events the settings do not
  // ask for are dropped here; a back is still matched against its missing.
  void went_missing(const AlertSettings& settings, const std::string& id, const std::string& name, bool labelled,
                    Clock::time_point at);
  void came_back(const AlertSettings& settings, const std::string& id, const std::string& name, bool labelled,
                 Clock::time_point at);
  void appeared(const AlertSettings& settings, const std::string& id, const std::string& name, Clock::time_point at);

  // The notification texts due at `now`, each one line of checked text.
  std::vector<std::string> due(Clock::time_point now);
  // When due() next has something to say; nothing while no alert waits.
  std::optional<Clock::time_point> next_due() const;

private:
  struct Pending {
    std::string name;
    Clock::time_point ripe;  // when its alert may be sent
  };
  using Kind = std::map<std::string, Pending>;  // by id
  void add(Kind& kind, const std::string& id, const std::string& name, Clock::time_point ripe);
  std::optional<std::string> take_due(Kind& kind, Clock::time_point now, const char* one, const char* many);

  AlertTiming timing_;
  Kind missing_;
  Kind back_;
  Kind appeared_;
  // Boards gone missing within the flapping span, by id, with when they went.
  std::map<std::string, Clock::time_point> recently_missing_;
};

// "rack-3-a went missing" or "3 boards went missing: rack-3-a, rack-3-b, rack-3-c":
// `one` and `many` with the names, cut to fit a notification. Control characters in a
// name are replaced.
std::string alert_text(const std::vector<std::string>& names, const char* one, const char* many);

}  // namespace dovra
