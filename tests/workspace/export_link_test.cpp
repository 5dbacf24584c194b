// The export link an update answers with, kept from one update to the next while the
// numbering stands: every change of the labels or the numbers must show in the next answer.
#include <gtest/gtest.h>

#include <string>

#include "app/workspace/update.hpp"
#include "tests/workspace/update_fixture.hpp"

namespace tunnel {
namespace {

using namespace update_testing;

// Returns the first href found in any node. Without one the result is empty, so a comparison with
// an expected link fails instead of the test crashing.
std::string export_href(const update_answer& answer) {
    for (const auto& node : answer.wrapper_content)
        for (const auto& [name, value] : node.attributes)
            if (name == "href") return value;
    return "";
}

TEST(KeptExportLink, EveryAnswerShowsTheNumberingInForce) {
    Workspace workspace;
    update_request request = page_request();
    // The request is captured by reference and shared by every step, so a field once set is sent
    // again by each later run until it is reset or overwritten.
    const auto run = [&] { return export_href(pattern_func(workspace, request)); };
    // %2C is an encoded comma and %0A a line break, so the head reads "Object,Pattern" and each
    // object follows as one encoded line.
    const std::string head = "data:text/csv;charset=utf-8,Object%2CPattern%0A";

    request.load_data = data_url("id,a\n1,0.1\n2,0.5\n3,0.9\n");
    EXPECT_EQ(run(), head + "1%2C0%0A2%2C0%0A3%2C0%0A");
    request.load_patterns = data_url("Object,Pattern\n1,0\n2,1\n3,2\n");
    EXPECT_EQ(run(), head + "1%2C0%0A2%2C1%0A3%2C2%0A") << "numbers from a file";
    EXPECT_EQ(run(), head + "1%2C0%0A2%2C1%0A3%2C2%0A") << "an update that changes nothing";
    request.input1 = "1 2";
    // The merged pattern takes number 0 and the former pattern 0 moves to 1, so the numbers 0, 1,
    // 2 turn into 1, 0, 0.
    EXPECT_EQ(run(), head + "1%2C1%0A2%2C0%0A3%2C0%0A") << "a union: 1 and 2 become 0";
    // Cleared first, or the undo would be sent together with another union.
    request.input1.reset();
    request.history = "undo";
    EXPECT_EQ(run(), head + "1%2C0%0A2%2C1%0A3%2C2%0A") << "undo";
    request.history.reset();
    request.calculate = 1;
    const std::string calculated = run();
    const auto& n = workspace.num_patterns;
    // Which number each object receives is left open; only that the three differ is required, and
    // the expected link is built from the workspace.
    ASSERT_TRUE(n[0] != n[1] && n[1] != n[2] && n[0] != n[2]) << "eps 0.1 keeps the three apart";
    EXPECT_EQ(calculated, head + "1%2C" + std::to_string(n[0]) + "%0A2%2C" + std::to_string(n[1]) + "%0A3%2C" +
                              std::to_string(n[2]) + "%0A")
        << "a calculation";
    request.load_data = data_url("id,a\n7,0.1\n8,0.12\n");
    EXPECT_EQ(run(), head + "7%2C0%0A8%2C0%0A") << "a new table";
    request.load_patterns = data_url("Object,Pattern\nx,4\n");
    EXPECT_EQ(run(), head + "x%2C4%0A") << "numbers of other labels";
}

}  // namespace
}  // namespace tunnel
