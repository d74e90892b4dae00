#include "registration_table.h"

#include <cstring>
#include <new>

namespace asset_bundle_client {

namespace {

registration_node *root = nullptr;

// strcmp(node's name, name): names hold no NUL, so their bytes compared as
// unsigned values, then their lengths, give its order. 8 bytes at a time,
// inline: a look-up in a table of a hundred names is mostly these compares.
inline int compare_node(const registration_node *node, text_view name) {
    const char *key = node->name();
    size_t shorter = node->name_size < name.size ? node->name_size : name.size;
    size_t at = 0;
    for (; at + 8 <= shorter; at += 8) {
        uint64_t a, b;
        std::memcpy(&a, key + at, 8);
        std::memcpy(&b, name.data + at, 8);
        if (a != b) return __builtin_bswap64(a) < __builtin_bswap64(b) ? -1 : 1;
    }
    for (; at < shorter; ++at)
        if (key[at] != name.data[at])
            return static_cast<unsigned char>(key[at]) < static_cast<unsigned char>(name.data[at]) ? -1 : 1;
    return node->name_size < name.size ? -1 : node->name_size > name.size ? 1 : 0;
}

int32_t height(const registration_node *node) { return node != nullptr ? node->height : 0; }

void update_height(registration_node *node) {
    int32_t left = height(node->left), right = height(node->right);
    node->height = 1 + (left > right ? left : right);
}

registration_node *rotate_right(registration_node *node) {
    registration_node *top = node->left;
    node->left = top->right;
    top->right = node;
    update_height(node);
    update_height(top);
    return top;
}

registration_node *rotate_left(registration_node *node) {
    registration_node *top = node->right;
    node->right = top->left;
    top->left = node;
    update_height(node);
    update_height(top);
    return top;
}

// Restores the AVL balance of a subtree whose two sides differ in height by
// at most 2, and returns its new root.
registration_node *rebalance(registration_node *node) {
    update_height(node);
    int32_t balance = height(node->left) - height(node->right);
    if (balance > 1) {
        if (height(node->left->left) < height(node->left->right))
            node->left = rotate_left(node->left);
        return rotate_right(node);
    }
    if (balance < -1) {
        if (height(node->right->right) < height(node->right->left))
            node->right = rotate_right(node->right);
        return rotate_left(node);
    }
    return node;
}

// Unlinks the leftmost node of a non-empty subtree into *leftmost.
registration_node *unlink_leftmost(registration_node *tree, registration_node **leftmost) {
    if (tree->left == nullptr) {
        *leftmost = tree;
        return tree->right;
    }
    tree->left = unlink_leftmost(tree->left, leftmost);
    return rebalance(tree);
}

registration_node *remove(registration_node *tree, registration_node *gone) {
    if (tree == nullptr) return nullptr;
    if (tree == gone) {
        registration_node *left = tree->left, *right = tree->right;
        if (right == nullptr) return left;
        registration_node *successor = nullptr;
        right = unlink_leftmost(right, &successor);
        successor->left = left;
        successor->right = right;
        return rebalance(successor);
    }
    if (compare_node(tree, {gone->name(), gone->name_size}) > 0)
        tree->left = remove(tree->left, gone);
    else
        tree->right = remove(tree->right, gone);
    return rebalance(tree);
}

// Asks for the memory of a node ahead of its use: every cache line that a
// visit may read (links, record and a name of up to about 40 characters).
void prefetch(const registration_node *node) {
    const char *at = reinterpret_cast<const char *>(node);
    __builtin_prefetch(at);
    __builtin_prefetch(at + 64);
    __builtin_prefetch(at + 127);
}

// With many registrations the nodes lie scattered in memory and each waits
// on its own cache miss; the walk asks for the right subtree while it works
// through the left one, and for the next node down while it visits.
void walk(registration_node *tree, void (*visit)(registration_node *)) {
    while (tree != nullptr) {
        if (tree->right != nullptr) prefetch(tree->right);
        walk(tree->left, visit);
        if (tree->right != nullptr && tree->right->left != nullptr) prefetch(tree->right->left);
        visit(tree);
        tree = tree->right;
    }
}

}  // namespace

registration_node *table_find(text_view name) {
    registration_node *node = root;
    while (node != nullptr) {
        int order = compare_node(node, name);
        if (order == 0) return node;
        node = order > 0 ? node->left : node->right;
    }
    return nullptr;
}

registration_node *table_find(const char *name) {
    return table_find(asset_bundle_protocol::view_of(name));
}

registration_node *table_find_or_add(const char *name) {
    // One descent: it either finds the name or ends at the empty link where
    // the name belongs, remembering the links it went through. An AVL tree of
    // N nodes is at most 1.45 log2(N + 2) deep: 96 links hold any table that
    // fits in memory.
    registration_node **path[96];
    size_t depth = 0;
    text_view wanted = asset_bundle_protocol::view_of(name);
    registration_node **link = &root;
    while (*link != nullptr) {
        registration_node *node = *link;
        // Below the first levels (which stay in the cache) the children are
        // asked for while this node's name is compared, so that in a large
        // table their cache misses overlap with its own.
        if (depth >= 8) {
            if (node->left != nullptr) prefetch(node->left);
            if (node->right != nullptr) prefetch(node->right);
        }
        int order = compare_node(node, wanted);
        if (order == 0) return node;
        path[depth++] = link;
        link = order > 0 ? &node->left : &node->right;
    }
    if (wanted.size >= UINT32_MAX) return nullptr;
    size_t size = wanted.size + 1;
    void *block = ::operator new(sizeof(registration_node) + size, std::nothrow);
    if (block == nullptr) return nullptr;
    auto *fresh = new (block) registration_node{nullptr, nullptr, 1, static_cast<uint32_t>(size - 1), registration()};
    std::memcpy(reinterpret_cast<char *>(fresh + 1), name, size);
    *link = fresh;
    // Upwards until a subtree keeps its height: nothing above it changes.
    while (depth > 0) {
        registration_node **up = path[--depth];
        int32_t height_before = (*up)->height;
        *up = rebalance(*up);
        if ((*up)->height == height_before) break;
    }
    return fresh;
}

void table_remove(registration_node *node) {
    root = remove(root, node);
    node->~registration_node();
    ::operator delete(node);
}

void table_walk(void (*visit)(registration_node *node)) { walk(root, visit); }

}  // namespace asset_bundle_client
