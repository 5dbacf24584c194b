/*
 * Turns a page into a tree of nodes in one forward pass, then lets callers walk that tree by tag
 * and attribute name. The parse keeps a stack of open elements: texts and start tags are added
 * under the innermost one, and an end tag must close it by name. Character references are decoded
 * in texts and attribute values as they are stored, so lookups see plain characters. Wrong nesting
 * and a missing child element end in std::runtime_error.
 */
#pragma once
// A small reader for the well-formed HTML this program writes: elements, attributes,
// texts with the five character references, comments and the doctype. Enough to check
// the page's element tree; not a general HTML parser.
#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace html {

struct node {
    std::string tag;  // empty for a text node
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;  // text nodes only
    std::vector<node> children;

    // Null means the attribute is absent, while one written without a value gives a pointer to an
    // empty string. The pointer is into this node. With duplicate names the first wins.
    const std::string* attribute(std::string_view name) const {
        for (const auto& [key, value] : attributes) {
            if (key == name) return &value;
        }
        return nullptr;
    }
    std::vector<const node*> elements() const {
        std::vector<const node*> out;
        for (const auto& child : children) {
            if (!child.tag.empty()) out.push_back(&child);
        }
        return out;
    }
    // Looks at direct children only and returns the first match, so a path is followed by chaining
    // calls, one level each.
    const node& element(std::string_view tag_name) const {
        for (const auto& child : children) {
            if (child.tag == tag_name) return child;
        }
        throw std::runtime_error("no <" + std::string(tag_name) + "> in <" + tag + ">");
    }
};

inline std::string decoded(std::string_view text) {
    static const std::pair<std::string_view, char> references[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
    std::string out;
    // Each reference is consumed whole and its result is not read again: "&amp;lt;" gives "&lt;",
    // not "<". An unlisted reference is copied character by character.
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [reference, c] : references) {
            if (text.substr(i).starts_with(reference)) {
                out += c;
                i += reference.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// These get no end tag, so parse must not leave them open. A void tag missing here would stay on
// the stack and make its parent's end tag fail.
inline bool is_void(std::string_view tag) {
    return tag == "meta" || tag == "link" || tag == "input" || tag == "br";
}

// The document's root: a node without tag whose children are the top-level nodes.
inline node parse(std::string_view page) {
    node root;
    // Pointers into children vectors. They stay valid because nodes are added only to the
    // innermost open node, whose earlier children are all closed, so a reallocation moves none
    // that is on the stack.
    std::vector<node*> open{&root};
    std::size_t i = 0;
    const auto fail = [&](const std::string& what) {
        throw std::runtime_error(what + " at offset " + std::to_string(i));
    };
    while (i < page.size()) {
        if (page[i] != '<') {
            const auto end = std::min(page.find('<', i), page.size());
            node text;
            text.text = decoded(page.substr(i, end - i));
            open.back()->children.push_back(std::move(text));
            i = end;
        } else if (page.substr(i).starts_with("<!--")) {
            const auto end = page.find("-->", i);
            if (end == std::string_view::npos) fail("unclosed comment");
            i = end + 3;
        } else if (page.substr(i).starts_with("<!")) {
            i = page.find('>', i) + 1;
        } else if (page.substr(i).starts_with("</")) {
            const auto end = page.find('>', i);
            std::string name(page.substr(i + 2, end - i - 2));
            name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
                       name.end());
            // The size test keeps the root from being closed: its tag is empty and would match
            // "</>".
            if (open.size() < 2 || open.back()->tag != name) fail("unexpected </" + name + ">");
            open.pop_back();
            i = end + 1;
        } else {
            node element;
            ++i;
            while (i < page.size() && std::isalnum(static_cast<unsigned char>(page[i]))) element.tag += page[i++];
            for (;;) {
                while (i < page.size() && std::isspace(static_cast<unsigned char>(page[i]))) ++i;
                if (i >= page.size()) fail("unclosed tag");
                if (page[i] == '>') {
                    ++i;
                    break;
                }
                std::string name;
                while (i < page.size() && page[i] != '=' && page[i] != '>' && !std::isspace(static_cast<unsigned char>(page[i]))) {
                    name += page[i++];
                }
                std::string value;
                if (page[i] == '=') {
                    if (page[i + 1] != '"') fail("unquoted attribute " + name);
                    const auto end = page.find('"', i + 2);
                    value = decoded(page.substr(i + 2, end - i - 2));
                    i = end + 1;
                }
                element.attributes.emplace_back(std::move(name), std::move(value));
            }
            open.back()->children.push_back(std::move(element));
            if (!is_void(open.back()->children.back().tag)) open.push_back(&open.back()->children.back());
        }
    }
    if (open.size() != 1) fail("unclosed <" + open.back()->tag + ">");
    return root;
}

}  // namespace html
