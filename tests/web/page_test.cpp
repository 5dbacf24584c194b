// The page as served: its head and its element tree in document order.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/web/page.hpp"
#include "html_tree.hpp"

namespace {

// One line per node: its path, then the tag with its attributes sorted by name, or the
// text in quotes.
void describe(const html::node& node, const std::string& path, std::vector<std::string>& lines) {
    std::string line = path + " ";
    if (node.tag.empty()) {
        line += "'" + node.text + "'";
    } else {
        line += node.tag;
        // Sorting a copy makes the line independent of the order in which the page writes its
        // attributes, and leaves the const tree alone.
        auto attributes = node.attributes;
        std::sort(attributes.begin(), attributes.end());
        for (const auto& [name, value] : attributes) {
            // These two count by presence alone: their value is left out of the line, so hidden
            // and hidden="" give the same text.
            const bool flag = name == "hidden" || name == "selected";
            line += " " + name + (flag ? "" : "=\"" + value + "\"");
        }
    }
    // Pushed before the children are visited, so a parent's line comes before its subtree, which
    // is document order.
    lines.push_back(line);
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        // Positions count from 1 and include text nodes: in a div at path 2 that holds a text and
        // then an input, the input is 2.2.
        describe(node.children[i], path + "." + std::to_string(i + 1), lines);
    }
}

// Checks the single div that wraps the body's content and returns the lines for what is inside it.
// The div itself gets no line, so its first child is 1, not 1.1. A page without html or body
// throws from element().
std::vector<std::string> body_block_tree(const html::node& document) {
    const auto& body = document.element("html").element("body");
    EXPECT_EQ(body.children.size(), 1u) << "the body holds one block and nothing else";
    const auto& block = body.children.at(0);
    EXPECT_EQ(block.tag, "div");
    EXPECT_TRUE(block.attributes.empty());
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < block.children.size(); ++i) describe(block.children[i], std::to_string(i + 1), lines);
    return lines;
}

// A whole-tree comparison: since paths carry positions, one added or removed sibling also changes
// the numbers of everything after it at that level, subtrees included. White space between tags
// would show up too, as quoted text nodes.
TEST(Page, element_tree_in_document_order) {
    const std::vector<std::string> expected = {
        R"(1 div class="header")",
        R"(1.1 h1 class="header-title")",
        R"(1.1.1 'Tunnel Clustering in the Pattern Analysis')",
        R"(1.2 p class="header-description")",
        R"(1.2.1 'Man-Machine Procedure')",
        R"(2 div id="password-div" style="display: block;")",
        R"(2.1 'Enter password: ')",
        R"(2.2 input id="password-input" placeholder="" type="password")",
        R"(3 div id="load-data" style="display: none;")",
        R"(3.1 div)",
        R"(3.1.1 a)",
        R"(3.1.1.1 'Upload data')",
        R"(3.2 input hidden type="file")",
        R"(4 div id="load-patterns" style="display: none;")",
        R"(4.1 div)",
        R"(4.1.1 a)",
        R"(4.1.1.1 'Upload numbers of patterns')",
        R"(4.2 input hidden type="file")",
        R"(5 div id="union-div" style="display: none;")",
        R"(5.1 'Groups of patterns to union: ')",
        R"(5.2 input id="input1" pattern="[0-9\s;]*" placeholder="no patterns to union" type="text")",
        R"(6 div id="params-div" style="display: none;")",
        R"(6.1 'Group of patterns to apply clustering to: ')",
        R"(6.2 input id="input2" pattern="[0-9\s]*" placeholder="" type="text")",
        R"(6.3 button id="button_entire_sample")",
        R"(6.3.1 'Apply clustering to entire sample')",
        "6.4 '\neps = '",
        R"(6.5 input id="input3" pattern="[0-9.]*" placeholder="" style="width: 30px;" type="text" value="0.1")",
        R"(6.6 'h = ')",
        R"(6.7 input id="input4" pattern="[0-9.]*" placeholder="" style="width: 30px;" type="text" value="0.0")",
        R"(6.8 't = ')",
        R"(6.9 input id="input_t" pattern="[0-9]*" placeholder="" style="width: 30px;" type="text" value="100")",
        R"(7 div class="menu")",
        R"(7.1 div)",
        R"(7.1.1 div)",
        R"(7.1.1.1 div class="menu-title" id="input5-div" style="display: none;")",
        R"(7.1.1.1.1 'Type of values for clustering')",
        R"(7.1.1.1.2 select class="dropdown" id="input5")",
        R"(7.1.1.1.2.1 option selected value="abs")",
        R"(7.1.1.1.2.1.1 'absolute values')",
        R"(7.1.1.1.2.2 option value="tan")",
        R"(7.1.1.1.2.2.1 'tangent of values')",
        R"(7.1.2 div)",
        R"(7.1.2.1 div class="menu-title" id="input6-div" style="display: none;")",
        R"(7.1.2.1.1 'Type of tube')",
        R"(7.1.2.1.2 select class="dropdown" id="input6")",
        R"(7.1.2.1.2.1 option selected value="fixed")",
        R"(7.1.2.1.2.1.1 'fixed tube')",
        R"(7.1.2.1.2.2 option value="adaptive")",
        R"(7.1.2.1.2.2.1 'adaptive tube')",
        R"(7.1.2.1.2.3 option value="combined")",
        R"(7.1.2.1.2.3.1 'combined tube')",
        R"(8 div class="wrapper" id="wrapper" style="display: none;")",
        R"(9 button id="calculate" style="display: none;")",
        R"(9.1 'Calculate patterns')",
        R"(10 button id="patternlist-button" style="display: none;")",
        R"(10.1 'Show list of patterns')",
        R"(11 button id="draw" style="display: none;")",
        R"(11.1 'Draw interactive charts')",
        R"(12 div)",
        R"(12.1 button id="draw-save" style="display: none;")",
        R"(12.1.1 'Download charts as zip')",
        R"(12.2 div id="download-charts")",
        R"(12.3 br)",
        R"(13 div class="wrapper-list" id="wrapper-list" style="display: none;")",
        R"(14 div class="wrapper-charts" id="wrapper-charts")",
    };
    EXPECT_EQ(body_block_tree(html::parse(tunnel::build_page(""))), expected);
}

// Collects the links and scripts in one walk over the head's direct children, then compares whole
// vectors, which checks count and order together.
TEST(Page, head_has_title_one_stylesheet_and_the_scripts_in_order) {
    const auto document = html::parse(tunnel::build_page(""));
    const auto& head = document.element("html").element("head");
    EXPECT_EQ(head.element("title").children.at(0).text, "math model visualisation");

    std::vector<std::string> stylesheets;
    std::vector<std::string> scripts;
    std::vector<std::string> script_types;
    for (const auto* element : head.elements()) {
        if (element->tag == "link") {
            // ASSERT leaves the test here, so the dereference on the next line never sees null.
            ASSERT_NE(element->attribute("rel"), nullptr);
            EXPECT_EQ(*element->attribute("rel"), "stylesheet");
            stylesheets.push_back(*element->attribute("href"));
        }
        if (element->tag == "script") {
            scripts.push_back(*element->attribute("src"));
            // A missing type is recorded as an empty string, keeping script_types in step with
            // scripts: index 1 of both belongs to /page.js.
            const auto* type = element->attribute("type");
            script_types.push_back(type ? *type : "");
        }
        if (element->tag == "style") ADD_FAILURE() << "the page ships no style sheet of its own";
    }
    EXPECT_EQ(stylesheets, std::vector<std::string>{"/css2?family=Lato:wght@400;700&display=swap"});
    EXPECT_EQ(scripts, (std::vector<std::string>{"/chart.umd.js", "/page.js"}));
    EXPECT_EQ(script_types, (std::vector<std::string>{"", "module"}));
}

// Checks the address twice. The parsed value shows that it survives the round trip; the search in
// the raw page shows that it was really escaped, since this parser also accepts a bare & or <
// inside a quoted value and would give the same result.
TEST(Page, font_service_address_is_escaped_into_the_link) {
    const std::string service = R"(https://fonts.example/x?a=1&b="2"<)";
    // The argument ends in a slash and the expected link has just one before css2, so joining must
    // not double it.
    const std::string page = tunnel::build_page(service + "/");
    const auto document = html::parse(page);
    const auto& head = document.element("html").element("head");
    EXPECT_EQ(*head.element("link").attribute("href"), service + "/css2?family=Lato:wght@400;700&display=swap");
    EXPECT_NE(page.find(R"(href="https://fonts.example/x?a=1&amp;b=&quot;2&quot;&lt;/css2?family=Lato:wght@400;700&amp;display=swap")"),
              std::string::npos);
}

TEST(Page, ends_without_trailing_white_space) {
    // Anything after </html> would become a text node of the body.
    const std::string page = tunnel::build_page("");
    // The suffix is exact: even a newline between the two end tags fails.
    EXPECT_TRUE(page.ends_with("</body></html>"));
}

// Searches the script source as plain text, so one of these names in a comment or a string fails
// the test just as a call does.
TEST(Page, script_writes_answers_as_text_only) {
    for (const auto& module : tunnel::page_scripts()) {
        const std::string script(module.text());
        for (const char* markup : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write"}) {
            EXPECT_EQ(script.find(markup), std::string::npos) << module.path << " uses " << markup;
        }
    }
}

TEST(Page, every_imported_module_is_served) {
    // Filled completely before the imports are checked, so a module may import one that comes
    // later in the list.
    std::set<std::string> served;
    for (const auto& module : tunnel::page_scripts()) served.insert(std::string(module.path));
    EXPECT_TRUE(served.contains("/page.js"));
    // The group captures the file name after "./": from './a_b.js' yields a_b.js, looked up as
    // /a_b.js. Only single-quoted names of lower-case letters and underscores match.
    const std::regex import_from(R"(from '\./([a-z_]+\.js)')");
    for (const auto& module : tunnel::page_scripts()) {
        // A named string, because the iterator and its matches refer to these characters while the
        // loop runs.
        const std::string script(module.text());
        for (std::sregex_iterator at(script.begin(), script.end(), import_from), end; at != end; ++at) {
            EXPECT_TRUE(served.contains("/" + (*at)[1].str())) << module.path << " imports " << (*at)[1];
        }
    }
}

}  // namespace
