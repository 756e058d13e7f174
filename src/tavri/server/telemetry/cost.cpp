/*
 * Picks a session's cost figure from the best source that has data: telemetry totals, then metric
 * totals, then the CLI's transcript figure, and finally a price-table estimate over the session's
 * token counts.
 */
#include "tavri/server/telemetry/cost.h"

#include "tavri/server/telemetry/price_table.h"
#include "tavri/server/views/session_json.h"

namespace tavri::server::telemetry {

const char* to_string(CostSource source) {
    switch (source) {
        case CostSource::Telemetry: return "telemetry";
        case CostSource::Transcript: return "transcript";
        case CostSource::Estimate: return "estimate";
    }
    return "estimate";
}

double estimated_cost_usd(const SessionSummary& s) {
    const analysis::ModelPrice price = analysis::price_for_model(s.model_name);
    const double gross = price.input_per_token * static_cast<double>(s.total_input_tokens) +
                         price.output_per_token * static_cast<double>(s.total_output_tokens);
    // Takes back 90% of the input price for each cache-read token. Assuming those tokens are among
    // total_input_tokens, they end up at a tenth of the input price: 1,000,000 input and 100,000
    // output at $3 and $15 per million give $4.50, and 800,000 cache reads take $2.16 off, leaving
    // $2.34.
    return gross - price.input_per_token * static_cast<double>(s.total_cache_read) * 0.9;
}

SessionCost session_cost(const SessionSummary& s) {
    const SessionTelemetry& t = s.telemetry;
    // Any counted api_request makes the request totals the answer, even a total of 0. Metric
    // totals are used only when no request record arrived.
    if (t.totals.api_requests > 0) return {t.totals.cost_usd, CostSource::Telemetry};
    if (t.metrics.cost_seen) return {t.metrics.cost_usd, CostSource::Telemetry};
    if (s.cli_cost_usd) return {*s.cli_cost_usd, CostSource::Transcript};
    return {estimated_cost_usd(s), CostSource::Estimate};
}

const char* data_source_text(const SessionSummary& s) {
    if (session_cost(s).source == CostSource::Telemetry) return "telemetry";
    return token_data_source(s);
}

}  // namespace tavri::server::telemetry
