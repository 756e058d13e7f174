// A window of observations with the typed readings detectors look at.
//
// The window holds the observations of one session in order (the newest at
// the back, the oldest dropped first) and, beside them, the members the
// built-in detectors read, taken out of each observation once when it
// enters and given back when it leaves:
//
//   costs             `cost_per_turn` numbers
//   pressures         `context_pressure` numbers other than zero
//   file_paths        `file_path` texts
//   file_references   `file_reference` texts
//   task_models       observations holding both a `task` and a `model` text
//   writes            how many have `tool` "write"
//   test_mentions     how many have a `content` text containing "test"
//
// Readings keep the position of their observation (positions count every
// observation ever pushed, so `first_position()` is the list front's), and
// every list of readings is in window order. A member of another JSON type
// than the one named is no reading, exactly as the detectors' member
// lookups (json.h) skip it.
//
// So a detector answers in time proportional to the readings it uses
// instead of reading members of every stored observation: pushing and
// dropping an observation costs one pass over its members.
//
// Plain data, not thread-safe: the owner serialises changes, and readers
// work on a copy or on a window nobody changes meanwhile.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tavri/core/json.h"

namespace tavri {

class ObservationWindow {
public:
    struct Reading {
        std::uint64_t position;
        double value;
    };
    struct Text {
        std::uint64_t position;
        std::string text;
    };
    struct TaskModel {
        std::uint64_t position;
        std::string task, model;
    };

    ObservationWindow() = default;
    // The window of `observations` (positions start at 0).
    explicit ObservationWindow(std::vector<Json> observations);

    // Appends an observation at the back.
    void push(Json observation);
    // Drops the `n` oldest observations (all of them when fewer remain).
    void drop_front(std::size_t n);

    const std::vector<Json>& list() const { return list_; }
    std::size_t size() const { return list_.size(); }
    std::uint64_t first_position() const { return first_; }

    const std::deque<Reading>& costs() const { return costs_; }
    const std::deque<Reading>& pressures() const { return pressures_; }
    const std::deque<Text>& file_paths() const { return file_paths_; }
    const std::deque<Text>& file_references() const { return file_references_; }
    const std::deque<TaskModel>& task_models() const { return task_models_; }
    std::uint64_t writes() const { return writes_; }
    std::uint64_t test_mentions() const { return test_mentions_; }

private:
    void note(const Json& o, std::uint64_t position, int sign);

    std::vector<Json> list_;
    std::uint64_t first_ = 0;
    std::deque<Reading> costs_, pressures_;
    std::deque<Text> file_paths_, file_references_;
    std::deque<TaskModel> task_models_;
    std::uint64_t writes_ = 0, test_mentions_ = 0;
};

}  // namespace tavri
