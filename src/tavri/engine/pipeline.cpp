/*
 * Runs one detection cycle per call over everything buffered on the bus. Observers turn events
 * into observations, detectors turn observations into findings, and a strategy is chosen for each
 * finding. Each cycle is kept in a bounded history and added to running totals for stats().
 */
#include "tavri/engine/pipeline.h"

#include <chrono>

namespace tavri {

Pipeline::Pipeline(std::shared_ptr<const PluginRegistry> registry, bool dry_run)
    : registry_(std::move(registry)), dry_run_(dry_run) {}

std::vector<Intervention> Pipeline::cycle(const std::string& agent_id) {
    const auto start = std::chrono::steady_clock::now();
    PipelineCycle rec;

    // Observer-major order: all observations from the first observer come before those from the
    // next.
    for (const auto& observer : registry_->observers())
        for (const auto& event : bus_.buffer())
            if (auto obs = observer->observe(event)) rec.observations.push_back(std::move(*obs));

    for (const auto& detector : registry_->detectors()) {
        auto found = detector->detect(agent_id, rec.observations);
        for (auto& f : found) rec.detections.push_back(std::move(f));
    }

    std::vector<Intervention> chosen;
    for (const auto& finding : rec.detections) {
        auto answer = choose_strategy(*registry_, finding, StrategyChoice::FirstAnswer);
        if (!answer) continue;
        // In dry-run mode strategy results are still recorded but nothing is returned, so
        // intervening_cycles_ stays zero.
        if (!dry_run_) chosen.push_back(answer->result.intervention);
        rec.strategy_results.push_back(std::move(answer->result));
    }

    if (!chosen.empty()) rec.intervention = chosen.back();
    rec.duration_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());

    ++cycles_;
    detections_ += rec.detections.size();
    if (rec.intervention) ++intervening_cycles_;
    total_us_ += rec.duration_us;
    history_.push_back(std::move(rec));
    if (history_.size() > kHistoryLimit) history_.pop_front();
    return chosen;
}

// The max with 1 makes the average 0 before any cycle has run.
PipelineStats Pipeline::stats() const {
    return {cycles_, detections_, intervening_cycles_, total_us_ / std::max<std::uint64_t>(cycles_, 1)};
}

}  // namespace tavri
