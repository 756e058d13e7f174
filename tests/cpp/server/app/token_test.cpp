// The install token: its file, its form, the Authorization header, and the
// router's refusal of state changes without it.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tavri/server/app/app.h"
#include "tavri/server/app/install_token.h"
#include "test_files.h"

using namespace tavri;
using namespace tavri::server;
using tavri::testing::TempDir;

namespace {

#if !defined(_WIN32)
// Gives only the permission bits of a path, so they compare directly with 0700 and 0600; a failed
// stat records a test failure and gives 0 from the zeroed struct.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}
#endif

}  // namespace

TEST(InstallToken, CreatedPrivateOnceThenReadBackAndAForeignFileReplaced) {
    TempDir home;
    const auto dir = home.path / ".tavri";
#if !defined(_WIN32)
    ::umask(022);
#endif
    const InstallToken first = load_or_create_install_token(dir);
    EXPECT_TRUE(first.problem.empty()) << first.problem;
    EXPECT_TRUE(is_install_token(first.value)) << first.value;
#if !defined(_WIN32)  // (Windows: the profile folder's own access list)
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "token"), 0600u);
#endif
    // The file holds the token and one newline, nothing else.
    EXPECT_EQ(tavri::testing::read_file(dir / "token"), first.value + "\n");

    // A second load reads the same token back instead of making a new one, while two freshly made
    // tokens differ.
    EXPECT_EQ(load_or_create_install_token(dir).value, first.value);
    EXPECT_NE(new_install_token(), new_install_token());

    // Anything but a token in the file (here a guessable text) is replaced.
    tavri::testing::write_file(dir / "token", "password\n");
    const InstallToken replaced = load_or_create_install_token(dir);
    EXPECT_TRUE(is_install_token(replaced.value));
    EXPECT_NE(replaced.value, first.value);
    EXPECT_EQ(tavri::testing::read_file(dir / "token"), replaced.value + "\n");
}

TEST(InstallToken, AFileWhereTheFolderBelongsGivesATokenForThisRunWithTheReason) {
    TempDir home;
    const auto dir = home.path / ".tavri";
    // A plain file sits where the folder should be, so no folder can be made there.
    tavri::testing::write_file(dir, "not a folder");
    const InstallToken t = load_or_create_install_token(dir);
    EXPECT_TRUE(is_install_token(t.value));
    EXPECT_FALSE(t.problem.empty());
    // The blocking file is left as it was, not removed or overwritten.
    EXPECT_EQ(tavri::testing::read_file(dir), "not a folder");
}

TEST(InstallToken, AFolderThatCannotBeWrittenGivesATokenForThisRunWithTheReason) {
#if defined(_WIN32)
    GTEST_SKIP() << "a folder's read-only attribute does not keep files out of it on Windows";
#else
    // Root ignores permission bits, so the refused write could not happen and the test would prove
    // nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempDir home;
    const auto dir = home.path / ".tavri";
    std::filesystem::create_directories(dir);
    // Read and search only, so no token file can be created inside.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const InstallToken t = load_or_create_install_token(dir);
    // Write access comes back before any check, so the temporary folder can still be removed
    // afterwards.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    EXPECT_TRUE(is_install_token(t.value));
    EXPECT_FALSE(t.problem.empty());
#endif
}

TEST(InstallToken, AuthorizationHeaderForms) {
    // The wrong cases below each differ from this 64-character token by one character, one length
    // step or the form of the prefix.
    const std::string token(64, 'a');
    struct Case {
        std::string header;
        bool ok;
    };
    const Case cases[] = {
        {"Bearer " + token, true},
        {"bearer " + token, true},
        {"BEARER \t " + token + " ", true},
        {"Bearer " + token.substr(1) + "b", false},  // one character differs
        {"Bearer " + token.substr(1), false},        // one short
        {"Bearer " + token + "a", false},            // one long
        {"Bearer" + token, false},                   // no blank
        {"Basic " + token, false},
        {token, false},
        {"Bearer ", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(authorization_matches(c.header, token), c.ok) << c.header;
    // An empty expected token matches nothing, not even a header with an empty credential.
    EXPECT_FALSE(authorization_matches("Bearer ", ""));
    EXPECT_EQ(bearer_header(token), "Bearer " + token);
}

TEST(InstallToken, RouterRefusesStateChangesWithoutItAndLeavesReadsOpen) {
    int calls = 0;
    // Counting calls lets each case show whether a request reached its handler or was answered by
    // the router first.
    auto count = [&calls](const AppState&, const Request&) {
        ++calls;
        return Response::json(Json{{"ok", true}});
    };
    // The DELETE route carries no true flag, yet the cases expect it refused without the token,
    // just as the flagged POST and PUT routes are.
    Router router({{"GET", "/api/v1/sessions", count},
                   {"POST", "/api/v1/ingest/event", count, true},
                   {"PUT", "/api/v1/harness", count, true},
                   {"DELETE", "/api/v1/sessions/{id}", count}},
                  [](const AppState&, const Request&) { return Response::json(Json{{"fallback", true}}); });
    auto app = std::make_shared<AppState>();
    // The 64 'd' case below has a token's length and form but is not this token, so form alone is
    // not enough.
    app->install_token = std::string(64, 'c');
    const std::string good = "Bearer " + app->install_token;

    struct Case {
        const char* method;
        const char* path;
        std::string authorization;  // empty: none sent
        unsigned status;
    };
    const Case cases[] = {
        {"GET", "/api/v1/sessions", "", 200},
        {"HEAD", "/api/v1/sessions", "", 200},
        {"POST", "/api/v1/ingest/event", "", 401},
        {"POST", "/api/v1/ingest/event", "Bearer " + std::string(64, 'd'), 401},
        {"PUT", "/api/v1/harness", "", 401},
        {"DELETE", "/api/v1/sessions/x", "", 401},
        {"POST", "/api/v1/ingest/event", good, 200},
        {"PUT", "/api/v1/harness", good, 200},
        {"DELETE", "/api/v1/sessions/x", good, 200},
        {"POST", "/api/v1/sessions", "", 405},  // an unknown method stays 405
    };
    for (const Case& c : cases) {
        Request req;
        req.method = c.method;
        req.path = c.path;
        req.body = "{}";
        // Header names are looked up in lower case, and an empty authorization sends no header at
        // all.
        if (!c.authorization.empty()) req.headers["authorization"] = c.authorization;
        const int before = calls;
        const Response res = router.dispatch(*app, req);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.authorization;
        // Only a 200 means the handler ran; each 401 and 405 is answered before it.
        EXPECT_EQ(calls - before, c.status == 200 ? 1 : 0) << c.method << " " << c.path;
        if (c.status == 401) {
            // A refusal names the header it wants in its body and carries a WWW-Authenticate
            // challenge.
            EXPECT_NE(res.body.find("Authorization: Bearer"), std::string::npos) << res.body;
            bool challenge = false;
            for (const auto& [name, value] : res.headers) challenge |= name == "WWW-Authenticate";
            EXPECT_TRUE(challenge);
        }
    }
}
