/*
 * Keeps the typed readings in step with the stored observations. The constructor and push run each
 * incoming observation through note with sign +1 at its absolute position. drop_front runs each
 * leaving observation through note with sign -1 before removing it. note walks the members once:
 * it moves the two counters and, through step, appends a reading tagged with the position or pops
 * the deque's front. Observations leave oldest first, so a leaving observation's reading, if it
 * has one, sits at the front of its deque.
 */
#include "tavri/core/observation_window.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace tavri {

ObservationWindow::ObservationWindow(std::vector<Json> observations) {
    list_.reserve(observations.size());
    for (Json& o : observations) push(std::move(o));
}

void ObservationWindow::push(Json observation) {
    // The position is taken before push_back, e.g. first_ 3 with 2 stored gives 5; note must also
    // run before the move empties `observation`.
    note(observation, first_ + list_.size(), +1);
    list_.push_back(std::move(observation));
}

void ObservationWindow::drop_front(std::size_t n) {
    n = std::min(n, list_.size());
    // The readings are removed oldest first while list_[i] still holds the observation at first_ +
    // i, so each removal finds its reading at a deque's front.
    for (std::size_t i = 0; i < n; ++i) note(list_[i], first_ + i, -1);
    // The kept observations move forward by swapping (two words each; the
    // library's move assignment makes and destroys a temporary), the
    // dropped ones end up at the back and are destroyed there.
    for (std::size_t i = 0; i + n < list_.size(); ++i) list_[i].swap(list_[i + n]);
    // The last n slots now hold the dropped observations; first_ moves on by n, e.g. 5 with 2
    // dropped makes the front position 7.
    list_.resize(list_.size() - n);
    first_ += n;
}

namespace {

// On +1 the reading is built only then, through `make`; on -1 the front is popped only when it
// carries this position, since an observation without the member added nothing (dropping position
// 4 without a file_path leaves a front of position 6 alone).
template <class Q, class Make>
void step(Q& q, std::uint64_t position, int sign, Make&& make) {
    if (sign > 0) {
        q.push_back(make());
    } else if (!q.empty() && q.front().position == position) {
        q.pop_front();
    }
}

}  // namespace

// One pass over the observation's members: `sign` +1 adds its readings at
// the back, -1 removes them from the front (it is the oldest).
void ObservationWindow::note(const Json& o, std::uint64_t position, int sign) {
    if (!o.is_object()) return;
    const std::string* task = nullptr;
    const std::string* model = nullptr;
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        // Switching on the key's length skips most string comparisons; each case still checks the
        // exact name and the JSON type.
        switch (key.size()) {
            case 4:
                if (key == "task" && v.is_string()) task = &v.get_ref<const std::string&>();
                if (key == "tool" && v.is_string() && v.get_ref<const std::string&>() == "write")
                    writes_ += static_cast<std::uint64_t>(sign);
                break;
            case 5:
                if (key == "model" && v.is_string()) model = &v.get_ref<const std::string&>();
                break;
            case 7:
                if (key == "content" && v.is_string() &&
                    v.get_ref<const std::string&>().find("test") != std::string::npos)
                    test_mentions_ += static_cast<std::uint64_t>(sign);
                break;
            case 9:
                if (key == "file_path" && v.is_string())
                    step(file_paths_, position, sign,
                         [&] { return Text{position, v.get_ref<const std::string&>()}; });
                break;
            case 13:
                if (key == "cost_per_turn" && v.is_number())
                    step(costs_, position, sign, [&] { return Reading{position, v.get<double>()}; });
                break;
            case 14:
                if (key == "file_reference" && v.is_string())
                    step(file_references_, position, sign,
                         [&] { return Text{position, v.get_ref<const std::string&>()}; });
                break;
            case 16:
                // The zero test is applied again on removal to the unchanged observation, so the
                // add and the remove always agree.
                if (key == "context_pressure" && v.is_number() && v.get<double>() != 0.0)
                    step(pressures_, position, sign, [&] { return Reading{position, v.get<double>()}; });
                break;
            default: break;
        }
    }
    // Both pointers point into `o` and are read only within this call; TaskModel copies the two
    // strings.
    if (task != nullptr && model != nullptr)
        step(task_models_, position, sign, [&] { return TaskModel{position, *task, *model}; });
}

}  // namespace tavri
