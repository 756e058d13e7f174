// The OTLP bodies recorded from the real Claude Code CLI
// (tests/fixtures/otlp/, scripts/record_otlp.py) and readers that turn
// them into what the receiver keeps, shared by the decoding and the
// joining tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tavri/server/telemetry/join.h"
#include "tavri/server/telemetry/otlp.h"
#include "test_files.h"

namespace tavri::testing {

inline const std::filesystem::path kOtlpFixtures =
    std::filesystem::path(TAVRI_SOURCE_DIR) / "tests" / "fixtures" / "otlp";
// 3 x (1,200 input and 42 output tokens) at the price the CLI applied.
inline constexpr double kSessionCost = 0.01692;

inline std::string otlp_fixture(const std::string& name) { return read_file(kOtlpFixtures / name); }

inline std::vector<server::telemetry::TelemetryEvent> events_of(const std::string& body,
                                                                server::telemetry::Encoding enc) {
    using namespace server::telemetry;
    std::vector<TelemetryEvent> out;
    auto r = decode_logs(body, enc, [&](const LogRecordView& rec) {
        if (auto e = event_from_record(rec, now_utc())) out.push_back(std::move(*e));
    });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return out;
}

inline std::vector<server::telemetry::MetricPoint> points_of(const std::string& body,
                                                            server::telemetry::Encoding enc) {
    using namespace server::telemetry;
    std::vector<MetricPoint> out;
    auto r = decode_metrics(body, enc, [&](const DataPointView& p) {
        if (auto m = point_from_view(p)) out.push_back(std::move(*m));
    });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return out;
}

}  // namespace tavri::testing
