// The built-in model price table of the session analysis.
//
// A model name (or "unknown" when the session has none) is lower-cased and
// matched against the table's keys in order; the first key it contains
// gives the family and its prices. Prices are kept per token (the dollars
// per million divided by 1,000,000), which is why a price reported back per
// million can show a tail such as 0.7999999999999999.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavri::server::analysis {

struct ModelPrice {
    std::string_view family;
    double input_per_token = 0;
    double output_per_token = 0;
};

ModelPrice price_for_model(const std::optional<std::string>& model);

}  // namespace tavri::server::analysis
