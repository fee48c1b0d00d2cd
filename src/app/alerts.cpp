/*
 * Batches fleet events into notification texts. went_missing, came_back and appeared put a board,
 * by id, into one of three pending maps, together with the time its alert ripens. A missing board
 * ripens only after the flap span, and a return within that span erases its pending missing alert
 * instead of raising a back alert. due() first prunes old flap records. Then, for each map, once
 * the earliest entry has waited the batch span, it takes every ripe entry and formats them with
 * alert_text. next_due() tells the caller when due() would next return something.
 */
#include "app/alerts.hpp"

#include <algorithm>

namespace dovra {

namespace {

// A notification line stays well inside what the desktop shows and the check allows.
constexpr std::size_t kMaxAlertBytes = 400;
// With more names than this, a multi-board text lists the first five and ends in ", …".
constexpr std::size_t kMaxNamesShown = 5;

bool wanted(const AlertSettings& settings, bool kind_on, bool labelled) {
  // The kind's own switch must be on. With labelled_only set, an unlabelled board is also dropped.
  return kind_on && (labelled || !settings.labelled_only);
}

// The name with control characters (C0, DEL, C1) replaced by U+FFFD: a host name comes
// from the network, and a notification is one line.
std::string printable(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Bytes below 0x20 and DEL are replaced. 0xC2 followed by 0x80–0x9F is the two-byte UTF-8 form
    // of a C1 control, so both bytes become one U+FFFD.
    if (c < 0x20 || c == 0x7F) {
      out += "\uFFFD";
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += "\uFFFD";
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

// Cuts at a character boundary.
std::string cut(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

}  // namespace

std::string alert_text(const std::vector<std::string>& names, const char* one, const char* many) {
  // One name gives "<name> went missing". Several give "3 boards went missing: a, b, c", with the
  // count first.
  if (names.size() == 1) return cut(printable(names.front()) + one, kMaxAlertBytes);
  std::string text = std::to_string(names.size()) + many;
  for (std::size_t i = 0; i < names.size() && i < kMaxNamesShown; ++i) {
    text += (i == 0 ? ": " : ", ") + printable(names[i]);
  }
  if (names.size() > kMaxNamesShown) text += ", …";
  return cut(std::move(text), kMaxAlertBytes);
}

void AlertBatcher::add(Kind& kind, const std::string& id, const std::string& name, Clock::time_point ripe) {
  // insert_or_assign: a repeated event for the same id replaces its name and ripening time, so
  // each board appears at most once per kind.
  kind.insert_or_assign(id, Pending{name, ripe});
}

void AlertBatcher::went_missing(const AlertSettings& settings, const std::string& id, const std::string& name,
                                bool labelled, Clock::time_point at) {
  // This is recorded even when the settings drop the alert, so a later came_back can still
  // recognise a flap.
  recently_missing_.insert_or_assign(id, at);
  // Only once it has stayed away for the flapping span is it worth an alert.
  if (wanted(settings, settings.missing, labelled)) add(missing_, id, name, at + timing_.flap);
}

void AlertBatcher::came_back(const AlertSettings& settings, const std::string& id, const std::string& name,
                             bool labelled, Clock::time_point at) {
  auto gone = recently_missing_.find(id);
  if (gone != recently_missing_.end()) {
    // With flap 60 s: missing at 0 s and back at 30 s is a flap, so the pending missing alert is
    // erased and nothing is sent. Back at 90 s (if due() has not pruned the record yet) falls
    // through to a back alert.
    const bool flapped = at - gone->second < timing_.flap;
    recently_missing_.erase(gone);
    if (flapped) {
      missing_.erase(id);
      return;
    }
  }
  if (wanted(settings, settings.back, labelled)) add(back_, id, name, at);
}

void AlertBatcher::appeared(const AlertSettings& settings, const std::string& id, const std::string& name,
                            Clock::time_point at) {
  if (settings.new_board) add(appeared_, id, name, at);
}

std::optional<std::string> AlertBatcher::take_due(Kind& kind, Clock::time_point now, const char* one,
                                                  const char* many) {
  if (kind.empty()) return std::nullopt;
  // The first ripe board opens the batch; the others ripe by its end join it.
  Clock::time_point first = Clock::time_point::max();
  for (const auto& [id, pending] : kind) first = std::min(first, pending.ripe);
  // With batch 10 s and entries ripe at 0 s, 7 s and 12 s: at now = 10 s the first two go out
  // together, and the 12 s entry waits for its own batch.
  if (now < first + timing_.batch) return std::nullopt;
  std::vector<std::pair<Clock::time_point, std::string>> ripe;
  for (auto it = kind.begin(); it != kind.end();) {
    if (it->second.ripe <= now) {
      ripe.emplace_back(it->second.ripe, it->second.name);
      it = kind.erase(it);
    } else {
      ++it;
    }
  }
  // Pairs sort by ripening time, then by name, so the names appear in the order their alerts fell
  // due.
  std::ranges::sort(ripe);
  std::vector<std::string> names;
  for (auto& [at, name] : ripe) names.push_back(std::move(name));
  return alert_text(names, one, many);
}

std::vector<std::string> AlertBatcher::due(Clock::time_point now) {
  // Flap records at least one flap span old can no longer cancel anything, so they are dropped
  // here.
  std::erase_if(recently_missing_, [&](const auto& kv) { return now - kv.second >= timing_.flap; });
  std::vector<std::string> texts;
  if (auto text = take_due(missing_, now, " went missing", " boards went missing")) texts.push_back(std::move(*text));
  if (auto text = take_due(back_, now, " is back", " boards are back")) texts.push_back(std::move(*text));
  if (auto text = take_due(appeared_, now, " appeared", " new boards appeared")) texts.push_back(std::move(*text));
  return texts;
}

std::optional<AlertBatcher::Clock::time_point> AlertBatcher::next_due() const {
  std::optional<Clock::time_point> next;
  for (const Kind* kind : {&missing_, &back_, &appeared_}) {
    for (const auto& [id, pending] : *kind) {
      // ripe + batch is exactly when take_due's condition first holds for that entry. The minimum
      // over all three maps is the next call worth making.
      const auto at = pending.ripe + timing_.batch;
      if (!next || at < *next) next = at;
    }
  }
  return next;
}

}  // namespace dovra
