// The key a call's input is known by in the ledger (kept in session files,
// so it must not change between versions): the tool, a NUL, and the
// input's compact JSON text without "description" and with the command's
// spacing evened out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavri/core/secrets.h"
#include "tavri/server/ingest/judgement.h"

using namespace tavri;
using namespace tavri::server;
using namespace tavri::server::ingest;

namespace {

// The key as it was first defined: from an edited copy of the input.
std::uint64_t key_from_copy(const std::string& tool, const Json& input, const std::string& squeezed_command) {
    std::string text = tool;
    text += '\0';
    Json copy = input;
    if (copy.is_object()) {
        copy.erase("description");
        if (copy.contains("command") && copy["command"].is_string()) copy["command"] = squeezed_command;
    }
    text += copy.dump();
    return secrets::keyed_hash(text);
}

}  // namespace

TEST(JudgementKey, AnInputIsKnownByTheSameKeyAsItsEditedCopy) {
    struct Case {
        Json input;
        std::string squeezed;  // the command with its spacing evened out
    };
    const std::vector<Case> cases = {
        {Json::object(), ""},
        {Json{{"command", "  ls   -la \n /tmp "}, {"description", "List files"}}, "ls -la /tmp"},
        {Json{{"command", 42}, {"timeout", 5}}, ""},
        {Json{{"description", "only"}}, ""},
        {Json{{"file_path", "/src/caf\xC3\xA9.py"}, {"content", "line \"one\"\n\ttab\x01"}, {"a", nullptr}}, ""},
        {Json{{"edits", Json::array({Json{{"old_string", "x"}, {"new_string", "y"}}})}, {"z", 1.5}, {"n", -3}}, ""},
        {Json::array({1, 2}), ""},
        {Json("plain text input"), ""},
    };
    for (const Case& c : cases) {
        SessionJudgement j;
        const Json payload{{"tool_input", c.input}, {"tool_use_id", "toolu_1"}};
        note_call(j, "PreToolUse", "root", "Bash", payload);
        const CallRecord* r = find_call(j, 1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->input_key, key_from_copy("Bash", c.input, c.squeezed)) << c.input.dump();
    }
}
