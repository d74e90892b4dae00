// The registration table's tree, driven directly against std::set: the same
// names in the same byte order after every change, and every node balanced.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "registration_table.h"

namespace {

using namespace asset_bundle_client;

std::vector<registration_node *> walked;

std::vector<std::string> names_in_table() {
    walked.clear();
    table_walk([](registration_node *node) { walked.push_back(node); });
    std::vector<std::string> names;
    for (registration_node *node : walked) names.push_back(node->name());
    return names;
}

// The subtree's height, checking on the way that every stored height is
// right and that the two sides of each node differ by at most one.
int32_t checked_height(const registration_node *node) {
    if (node == nullptr) return 0;
    int32_t left = checked_height(node->left), right = checked_height(node->right);
    EXPECT_LE(left - right, 1) << node->name();
    EXPECT_GE(left - right, -1) << node->name();
    int32_t height = 1 + std::max(left, right);
    EXPECT_EQ(node->height, height) << node->name();
    return height;
}

TEST(RegistrationTable, follows_a_set_through_random_adds_and_removes) {
    // Names that differ late, differ early, are prefixes of each other or
    // hold bytes from 0x80 up.
    std::vector<std::string> pool = {"", "a", "ab", "a\xff", "\x80", "B"};
    for (int i = 0; i < 600; ++i) pool.push_back("bundle.name." + std::to_string(i * 7919 % 1000));
    std::mt19937 random(13);
    std::set<std::string> expected;
    for (int step = 0; step < 6000; ++step) {
        const std::string &name = pool[random() % pool.size()];
        if (random() % 3 != 0) {
            registration_node *node = table_find_or_add(name.c_str());
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node, table_find(name.c_str()));
            expected.insert(name);
        } else if (registration_node *node = table_find(name.c_str())) {
            table_remove(node);
            expected.erase(name);
        }
        if (step % 500 == 0 || step == 5999) {
            SCOPED_TRACE(step);
            ASSERT_EQ(names_in_table(), std::vector<std::string>(expected.begin(), expected.end()));
            // The node that has no parent among the walked nodes is the root.
            std::set<const registration_node *> children;
            for (registration_node *node : walked) children.insert({node->left, node->right});
            for (registration_node *node : walked)
                if (children.count(node) == 0) checked_height(node);
        }
    }
    for (const std::string &name : expected) table_remove(table_find(name.c_str()));
    EXPECT_TRUE(names_in_table().empty());
}

TEST(RegistrationTable, views_are_found_by_their_characters_only) {
    registration_node *ab = table_find_or_add("ab");
    table_find_or_add("abc");
    const char message[] = {'a', 'b', 'c', 'd'};  // no NUL
    EXPECT_EQ(table_find(text_view{message, 2}), ab);
    EXPECT_EQ(table_find(text_view{message, 3})->name(), std::string("abc"));
    EXPECT_EQ(table_find(text_view{message, 1}), nullptr);
    EXPECT_EQ(table_find(text_view{message, 4}), nullptr);
    EXPECT_EQ(table_find_or_add("ab"), ab);
}

}  // namespace
