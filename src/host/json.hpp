#pragma once
// The JSON value every event payload, document and file goes through: objects keep
// their keys in the order they were written, which the page and the files rely on.

#include <nlohmann/json.hpp>

namespace dovra {

using Json = nlohmann::ordered_json;

}  // namespace dovra
