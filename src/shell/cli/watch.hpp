#pragma once
// `dovra-cli watch`: every event as a JSON line on standard output, commands as JSON
// lines from standard input, each answered with a JSON line.

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>

#include "app/commands.hpp"
#include "shell/cli/output.hpp"

namespace dovra::cli {

// How long the commands still running at the end of `watch` may take to answer.
inline constexpr std::chrono::milliseconds kAnswerGrace{1000};
// How long after its end `watch` writes what its reader has not taken yet: the answer
// grace and this together keep the end within 2 s of a signal, whatever the reader does.
inline constexpr std::chrono::milliseconds kEndingOutput{1500};

// Serves commands until one of `signals` arrives (or `seconds` pass), then stops
// taking them and gives those still running kAnswerGrace to answer; names on standard
// error those that did not. Returns when the end came.
std::chrono::steady_clock::time_point run_watch(const AppHandlePtr& app, const SharedState& state,
                                                const std::shared_ptr<Output>& output,
                                                std::optional<unsigned> seconds, const sigset_t& signals);

}  // namespace dovra::cli
