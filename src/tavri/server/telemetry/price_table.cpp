#include "tavri/server/telemetry/price_table.h"

#include <array>

#include "tavri/core/text.h"

namespace tavri::server::analysis {

namespace {

struct PriceRow {
    std::array<std::string_view, 2> keys;  // the second is empty when a row has one key
    std::string_view family;
    double input_per_million, output_per_million;
};

// First match wins, so the more specific keys come first ("gpt-4o" before
// "gpt-4", the Claude families before "claude").
constexpr std::array<PriceRow, 12> kPrices{{
    {{"opus", ""}, "Claude Opus", 15, 75},
    {{"sonnet", ""}, "Claude Sonnet", 3, 15},
    {{"haiku", ""}, "Claude Haiku", 0.80, 4},
    {{"fable", ""}, "Claude Fable", 3, 15},
    {{"claude", ""}, "Claude (default)", 3, 15},
    {{"gpt-4o", ""}, "GPT-4o", 2.50, 10},
    {{"gpt-4", ""}, "GPT-4", 30, 60},
    {{"gpt-3.5", ""}, "GPT-3.5", 0.50, 1.50},
    {{"o1", "o3"}, "OpenAI o-series", 15, 60},
    {{"gpt", ""}, "GPT (default)", 2.50, 10},
    {{"deepseek", ""}, "DeepSeek", 0.27, 1.10},
    {{"gemini", ""}, "Gemini", 1.25, 5},
}};

constexpr PriceRow kDefault{{"", ""}, "unknown (using default)", 3, 15};

ModelPrice to_price(const PriceRow& row) {
    return {row.family, row.input_per_million / 1'000'000.0, row.output_per_million / 1'000'000.0};
}

}  // namespace

ModelPrice price_for_model(const std::optional<std::string>& model) {
    const std::string name = text::to_lower(model ? *model : std::string("unknown"));
    for (const PriceRow& row : kPrices)
        for (std::string_view key : row.keys)
            if (!key.empty() && text::contains(name, key)) return to_price(row);
    return to_price(kDefault);
}

}  // namespace tavri::server::analysis
