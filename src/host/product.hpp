#pragma once
// The product's identity: its name, version, bundle identifier and one-line summary.

#include <string_view>

namespace dovra {

inline constexpr std::string_view kProductName = "Quorvane Dovra";
inline constexpr std::string_view kAppVersion = DOVRA_VERSION;
inline constexpr std::string_view kAppIdentifier = "com.quorvane.dovra";
inline constexpr std::string_view kAppDescription = "Find Quorvane boards on your network";

}  // namespace dovra
